#include "effects/bilinear_remap.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "effects/remap_positions.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QM_BILINEAR_AVX2 1
#else
#define QM_BILINEAR_AVX2 0
#endif

namespace qm {
namespace {

using remap::Source;

// One result pixel of CN channels. The weights are cv::remap's divided by
// 32: (32 s + 2^14) >> 15 equals (s + 2^9) >> 10.
template <int CN>
inline void sample(const Source& s, float mx, float my, std::uint8_t* d) {
    const remap::Neighbourhood n = remap::neighbourhood(s, mx, my);
    const std::int32_t fx = n.fx, fy = n.fy, gx = 32 - fx, gy = 32 - fy;
    const std::int32_t w00 = gx * gy, w01 = fx * gy, w10 = gx * fy, w11 = fx * fy;
    const int x0 = n.x0 * CN, x1 = n.x1 * CN;
    const std::uint8_t* r0 = n.above;
    const std::uint8_t* r1 = n.below;
    for (int c = 0; c < CN; ++c) {
        const std::int32_t sum =
            w00 * r0[x0 + c] + w01 * r0[x1 + c] + w10 * r1[x0 + c] + w11 * r1[x1 + c];
        d[c] = static_cast<std::uint8_t>((sum + (1 << 9)) >> 10);
    }
}

template <int CN>
void row_plain(const Source& s, const float* mx, const float* my, std::uint8_t* dst, int x0,
               int n) {
    for (int x = x0; x < n; ++x) sample<CN>(s, mx[x], my[x], dst + CN * x);
}

using RowFunction = void (*)(const Source&, const float*, const float*, std::uint8_t*, int);

#if QM_BILINEAR_AVX2
// Eight pixels a step while all eight neighbourhoods lie inside the frame
// (the others go to sample()). Each 64-bit gather brings a pixel's two
// neighbours of one row; a shuffle pairs their channels, and the horizontal
// sums (at most 255 x 32) come from unsigned-by-signed byte multiply-adds,
// the vertical ones from 16-bit multiply-adds into 32 bits. A gather reads
// eight bytes from the left neighbour, past the pair where a pixel has
// three channels; a neighbourhood whose read would pass the frame's last
// byte goes to sample() too.
template <int CN>
__attribute__((target("avx2"))) void row_avx2(const Source& s, const float* mx, const float* my,
                                              std::uint8_t* dst, int n) {
    const __m256 k32 = _mm256_set1_ps(32.0f);
    const __m256i lo = _mm256_set1_epi32(-32768), hi = _mm256_set1_epi32(32767);
    const __m256i last_x = _mm256_set1_epi32(s.w - 1), last_y = _mm256_set1_epi32(s.h - 1);
    const __m256i minus1 = _mm256_set1_epi32(-1), k31 = _mm256_set1_epi32(31);
    const __m256i k32i = _mm256_set1_epi32(32), round = _mm256_set1_epi32(1 << 9);
    const __m256i step = _mm256_set1_epi32(static_cast<int>(s.step));
    const __m256i cn = _mm256_set1_epi32(CN);
    // The last offset at which eight bytes may still be read.
    const long long end = static_cast<long long>(s.h - 1) * static_cast<long long>(s.step) +
                          static_cast<long long>(CN) * s.w;
    const __m256i read_limit = _mm256_set1_epi32(static_cast<int>(end - 7));
    const __m256i pair_channels =
        CN == 3 ? _mm256_setr_epi8(0, 3, 1, 4, 2, 5, -128, -128, 8, 11, 9, 12, 10, 13, -128, -128,
                                   0, 3, 1, 4, 2, 5, -128, -128, 8, 11, 9, 12, 10, 13, -128, -128)
                : _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15,
                                   0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    const __m256i spread_weight = _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 8, 9, 8, 9, 8, 9, 8, 9,
                                                   0, 1, 0, 1, 0, 1, 0, 1, 8, 9, 8, 9, 8, 9, 8, 9);
    const __m256i compact = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -128, -128,
                                             -128, -128, 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14,
                                             -128, -128, -128, -128);
    const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    const __m256i pick[4] = {_mm256_setr_epi32(0, 0, 0, 0, 2, 2, 2, 2),
                             _mm256_setr_epi32(1, 1, 1, 1, 3, 3, 3, 3),
                             _mm256_setr_epi32(4, 4, 4, 4, 6, 6, 6, 6),
                             _mm256_setr_epi32(5, 5, 5, 5, 7, 7, 7, 7)};
    const auto* base = reinterpret_cast<const long long*>(s.base);
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        const __m256i px = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(mx + x), k32));
        const __m256i py = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(my + x), k32));
        const __m256i ix = _mm256_max_epi32(_mm256_min_epi32(_mm256_srai_epi32(px, 5), hi), lo);
        const __m256i iy = _mm256_max_epi32(_mm256_min_epi32(_mm256_srai_epi32(py, 5), hi), lo);
        const __m256i top = _mm256_add_epi32(_mm256_mullo_epi32(iy, step), _mm256_mullo_epi32(ix, cn));
        const __m256i bottom = _mm256_add_epi32(top, step);
        const __m256i inside = _mm256_and_si256(
            _mm256_and_si256(
                _mm256_and_si256(_mm256_cmpgt_epi32(ix, minus1), _mm256_cmpgt_epi32(last_x, ix)),
                _mm256_and_si256(_mm256_cmpgt_epi32(iy, minus1), _mm256_cmpgt_epi32(last_y, iy))),
            _mm256_cmpgt_epi32(read_limit, bottom));
        if (_mm256_movemask_ps(_mm256_castsi256_ps(inside)) != 0xff) {
            row_plain<CN>(s, mx, my, dst, x, x + 8);
            continue;
        }
        const __m256i fx = _mm256_and_si256(px, k31), fy = _mm256_and_si256(py, k31);
        const __m256i gx = _mm256_sub_epi32(k32i, fx), gy = _mm256_sub_epi32(k32i, fy);
        // Per pixel: bytes (gx, fx) for the rows, words (gy, fy) for the columns.
        const __m256i row_weights = _mm256_or_si256(gx, _mm256_slli_epi32(fx, 8));
        const __m256i column_weights = _mm256_or_si256(gy, _mm256_slli_epi32(fy, 16));
        __m256i words[2];
        for (int half = 0; half < 2; ++half) {
            // Pixels 4 half to 4 half + 3, one per 64-bit lane.
            const __m128i top_index =
                half == 0 ? _mm256_castsi256_si128(top) : _mm256_extracti128_si256(top, 1);
            const __m128i bottom_index =
                half == 0 ? _mm256_castsi256_si128(bottom) : _mm256_extracti128_si256(bottom, 1);
            const __m128i weight_half = half == 0 ? _mm256_castsi256_si128(row_weights)
                                                  : _mm256_extracti128_si256(row_weights, 1);
            const __m256i rw = _mm256_shuffle_epi8(_mm256_cvtepu32_epi64(weight_half), spread_weight);
            const __m256i tg = _mm256_i32gather_epi64(base, top_index, 1);
            const __m256i bg = _mm256_i32gather_epi64(base, bottom_index, 1);
            const __m256i t = _mm256_maddubs_epi16(_mm256_shuffle_epi8(tg, pair_channels), rw);
            const __m256i b = _mm256_maddubs_epi16(_mm256_shuffle_epi8(bg, pair_channels), rw);
            // Lanes of pixels 0 and 2 (low), 1 and 3 (high) of the four.
            const __m256i sum_low = _mm256_madd_epi16(
                _mm256_unpacklo_epi16(t, b), _mm256_permutevar8x32_epi32(column_weights, pick[2 * half]));
            const __m256i sum_high = _mm256_madd_epi16(
                _mm256_unpackhi_epi16(t, b), _mm256_permutevar8x32_epi32(column_weights, pick[2 * half + 1]));
            words[half] = _mm256_packs_epi32(_mm256_srli_epi32(_mm256_add_epi32(sum_low, round), 10),
                                             _mm256_srli_epi32(_mm256_add_epi32(sum_high, round), 10));
        }
        // Pixels 0-1, 4-5 | 2-3, 6-7, put in order.
        const __m256i bytes =
            _mm256_permute4x64_epi64(_mm256_packus_epi16(words[0], words[1]), 0xd8);
        std::uint8_t* d = dst + CN * x;
        if (CN == 4) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), bytes);
        } else {
            const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(bytes, compact), join);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(packed));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 16), _mm256_extracti128_si256(packed, 1));
        }
    }
    row_plain<CN>(s, mx, my, dst, x, n);
}

// GCC 12 warns of the undefined registers its own AVX-512 headers start
// from; nothing here reads one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wpsabi"

// row_avx2 sixteen pixels a step on AVX-512 (with byte permutes, VBMI):
// the same sums, each 64-bit gather bringing the neighbour pairs of eight
// pixels; sixteen pixels of which one lies outside go to row_avx2. Where
// eight pixels' neighbours lie within the same 64 bytes of three rows in a
// row (the warp moves neighbouring pixels alike, but one that hardly moves
// them up or down takes them from either side of a row), those stretches
// are loaded and byte permutes pick the eight bytes per pixel that the
// gathers would, in less time.
template <int CN>
__attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vbmi"))) void row_avx512(
    const Source& s, const float* mx, const float* my, std::uint8_t* dst, int n) {
    const __m512 k32 = _mm512_set1_ps(32.0f);
    const __m512i lo = _mm512_set1_epi32(-32768), hi = _mm512_set1_epi32(32767);
    const __m512i last_x = _mm512_set1_epi32(s.w - 1), last_y = _mm512_set1_epi32(s.h - 1);
    const __m512i zero = _mm512_setzero_si512(), k31 = _mm512_set1_epi32(31);
    const __m512i k32i = _mm512_set1_epi32(32), round = _mm512_set1_epi32(1 << 9);
    const __m512i step = _mm512_set1_epi32(static_cast<int>(s.step));
    const __m512i cn = _mm512_set1_epi32(CN);
    const long long end = static_cast<long long>(s.h - 1) * static_cast<long long>(s.step) +
                          static_cast<long long>(CN) * s.w;
    const __m512i read_limit = _mm512_set1_epi32(static_cast<int>(end - 7));
    alignas(64) std::uint8_t pairs[64], spread[64], order[64];
    for (int i = 0; i < 64; ++i) {
        const int lane = i & ~7, k = i & 7;
        // Within each pixel's eight bytes: the channels of both neighbours side by side.
        const int from = k / 2 + (k % 2) * CN;
        pairs[i] = (CN == 3 && k >= 6) ? 0x80 : static_cast<std::uint8_t>(lane + from);
        spread[i] = static_cast<std::uint8_t>(lane + (k & 1));
    }
    // After the packs, 64-bit lane q holds pixels 2 (q / 2) + 8 (q % 2) and
    // the next; result byte CN p + c is byte c of pixel p.
    for (int i = 0; i < 64; ++i) {
        const int p = i / CN, c = i % CN;
        const int q = (p % 8) / 2 * 2 + p / 8;
        order[i] = static_cast<std::uint8_t>(p < 16 ? q * 8 + (p % 2) * 4 + c : 0);
    }
    const __m512i pair_channels = _mm512_load_si512(pairs);
    const __m512i spread_weight = _mm512_load_si512(spread);
    const __m512i in_order = _mm512_load_si512(order);
    const __m512i pick[4] = {
        _mm512_setr_epi32(0, 0, 0, 0, 2, 2, 2, 2, 4, 4, 4, 4, 6, 6, 6, 6),
        _mm512_setr_epi32(1, 1, 1, 1, 3, 3, 3, 3, 5, 5, 5, 5, 7, 7, 7, 7),
        _mm512_setr_epi32(8, 8, 8, 8, 10, 10, 10, 10, 12, 12, 12, 12, 14, 14, 14, 14),
        _mm512_setr_epi32(9, 9, 9, 9, 11, 11, 11, 11, 13, 13, 13, 13, 15, 15, 15, 15)};
    const __mmask64 store_mask = CN == 4 ? ~__mmask64{0} : (__mmask64{1} << 48) - 1;
    const auto* base = reinterpret_cast<const long long*>(s.base);
    // The stretch starts WINDOW_BACK bytes before the first pixel's
    // neighbours; the others' eight bytes must end within its 64.
    constexpr int WINDOW_BACK = 4 * CN;
    const __m256i last_start = _mm256_set1_epi32(64 - 8);
    const long long step_bytes = static_cast<long long>(s.step);
    const __m256i row_step = _mm256_set1_epi32(static_cast<int>(s.step));
    // Rows further apart than a stretch, so that a pixel's row is plain.
    const bool rows_apart = s.step > 64;
    alignas(64) std::uint8_t lane_bytes[64], spread_low[64];
    for (int i = 0; i < 64; ++i) {
        lane_bytes[i] = static_cast<std::uint8_t>(i & 7);
        spread_low[i] = static_cast<std::uint8_t>(i & ~7 & 15);
    }
    const __m512i byte_in_lane = _mm512_load_si512(lane_bytes);
    const __m512i low_byte_of_lane = _mm512_load_si512(spread_low);
    int x = 0;
    for (; x + 16 <= n; x += 16) {
        const __m512i px = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(mx + x), k32));
        const __m512i py = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(my + x), k32));
        const __m512i ix = _mm512_max_epi32(_mm512_min_epi32(_mm512_srai_epi32(px, 5), hi), lo);
        const __m512i iy = _mm512_max_epi32(_mm512_min_epi32(_mm512_srai_epi32(py, 5), hi), lo);
        const __m512i top = _mm512_add_epi32(_mm512_mullo_epi32(iy, step), _mm512_mullo_epi32(ix, cn));
        const __m512i bottom = _mm512_add_epi32(top, step);
        const __mmask16 inside = _mm512_cmpge_epi32_mask(ix, zero) & _mm512_cmpgt_epi32_mask(last_x, ix) &
                                 _mm512_cmpge_epi32_mask(iy, zero) & _mm512_cmpgt_epi32_mask(last_y, iy) &
                                 _mm512_cmpgt_epi32_mask(read_limit, bottom);
        if (inside != 0xffff) {
            row_avx2<CN>(s, mx + x, my + x, dst + CN * x, 16);
            continue;
        }
        const __m512i fx = _mm512_and_si512(px, k31), fy = _mm512_and_si512(py, k31);
        const __m512i gx = _mm512_sub_epi32(k32i, fx), gy = _mm512_sub_epi32(k32i, fy);
        const __m512i row_weights = _mm512_or_si512(gx, _mm512_slli_epi32(fx, 8));
        const __m512i column_weights = _mm512_or_si512(gy, _mm512_slli_epi32(fy, 16));
        __m512i words[2];
        for (int half = 0; half < 2; ++half) {
            const __m256i top_index = half == 0 ? _mm512_castsi512_si256(top) : _mm512_extracti64x4_epi64(top, 1);
            const __m256i bottom_index =
                half == 0 ? _mm512_castsi512_si256(bottom) : _mm512_extracti64x4_epi64(bottom, 1);
            const __m256i weight_half = half == 0 ? _mm512_castsi512_si256(row_weights)
                                                  : _mm512_extracti64x4_epi64(row_weights, 1);
            const __m512i rw = _mm512_shuffle_epi8(_mm512_cvtepu32_epi64(weight_half), spread_weight);
            __m512i tg, bg;
            // Pixels whose upper row is the first pixel's, the row above it
            // or the one below (a warp that hardly moves a row up or down
            // often takes neighbouring pixels from both sides of it).
            const long long start = static_cast<long long>(_mm256_cvtsi256_si32(top_index)) - WINDOW_BACK;
            const __m256i from_start = _mm256_sub_epi32(top_index, _mm256_set1_epi32(static_cast<int>(start)));
            const __mmask8 same = _mm256_cmple_epu32_mask(from_start, last_start);
            const __mmask8 above = _mm256_cmple_epu32_mask(_mm256_add_epi32(from_start, row_step), last_start);
            const __mmask8 below = _mm256_cmple_epu32_mask(_mm256_sub_epi32(from_start, row_step), last_start);
            const long long rows_from = above ? start - step_bytes : start;
            const long long rows_to = below ? start + 2 * step_bytes : start + step_bytes;  // last stretch
            if (rows_apart && (same | above | below) == 0xff && rows_from >= 0 && rows_to + 64 <= end) {
                // Byte k of pixel j's lane: byte `within` + k of its row's stretch.
                __m256i within = _mm256_mask_add_epi32(from_start, above, from_start, row_step);
                within = _mm256_mask_sub_epi32(within, below, within, row_step);
                const __m512i index = _mm512_add_epi8(
                    _mm512_shuffle_epi8(_mm512_cvtepu32_epi64(within), low_byte_of_lane), byte_in_lane);
                const __m512i up = _mm512_loadu_si512(s.base + rows_from);
                const __m512i row = _mm512_loadu_si512(s.base + start);
                const __m512i next = _mm512_loadu_si512(s.base + start + step_bytes);
                const __m512i after = _mm512_loadu_si512(s.base + rows_to);
                tg = _mm512_mask_blend_epi64(below, _mm512_mask_blend_epi64(above, _mm512_permutexvar_epi8(index, row),
                                                                            _mm512_permutexvar_epi8(index, up)),
                                             _mm512_permutexvar_epi8(index, next));
                bg = _mm512_mask_blend_epi64(below, _mm512_mask_blend_epi64(above, _mm512_permutexvar_epi8(index, next),
                                                                            _mm512_permutexvar_epi8(index, row)),
                                             _mm512_permutexvar_epi8(index, after));
            } else {
                tg = _mm512_i32gather_epi64(top_index, base, 1);
                bg = _mm512_i32gather_epi64(bottom_index, base, 1);
            }
            const __m512i t = _mm512_maddubs_epi16(_mm512_shuffle_epi8(tg, pair_channels), rw);
            const __m512i b = _mm512_maddubs_epi16(_mm512_shuffle_epi8(bg, pair_channels), rw);
            const __m512i sum_low = _mm512_madd_epi16(
                _mm512_unpacklo_epi16(t, b), _mm512_permutexvar_epi32(pick[2 * half], column_weights));
            const __m512i sum_high = _mm512_madd_epi16(
                _mm512_unpackhi_epi16(t, b), _mm512_permutexvar_epi32(pick[2 * half + 1], column_weights));
            words[half] = _mm512_packs_epi32(_mm512_srli_epi32(_mm512_add_epi32(sum_low, round), 10),
                                             _mm512_srli_epi32(_mm512_add_epi32(sum_high, round), 10));
        }
        const __m512i bytes =
            _mm512_permutexvar_epi8(in_order, _mm512_packus_epi16(words[0], words[1]));
        _mm512_mask_storeu_epi8(dst + CN * x, store_mask, bytes);
    }
    if (x < n) row_avx2<CN>(s, mx + x, my + x, dst + CN * x, n - x);
}
#pragma GCC diagnostic pop
#endif

void remap_rows(const cv::Mat& src, const cv::Mat& map_x, const cv::Mat& map_y, cv::Mat& dst,
                RowFunction row) {
    const Source s{src.ptr<std::uint8_t>(), src.step, src.cols, src.rows};
    for (int y = 0; y < dst.rows; ++y)
        row(s, map_x.ptr<float>(y), map_y.ptr<float>(y), dst.ptr<std::uint8_t>(y), dst.cols);
}

// Whether the rows give cv::remap's bytes: frames of uneven sizes, from one
// pixel up, positions inside, at and beyond every border, at every fraction,
// and out of range or not a number.
[[maybe_unused]] bool agrees_with_opencv(RowFunction row3, RowFunction row4) {
    std::uint32_t state = 2024;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    const cv::Size sizes[] = {{1, 1}, {2, 1}, {1, 3}, {2, 2}, {9, 4}, {17, 11}, {64, 37}};
    for (const cv::Size size : sizes) {
        for (int cn : {3, 4}) {
            cv::Mat src(size, CV_8UC(cn));
            for (int y = 0; y < size.height; ++y)
                for (int x = 0; x < size.width * cn; ++x)
                    src.ptr<std::uint8_t>(y)[x] = static_cast<std::uint8_t>(next());
            cv::Mat map_x(13, 41, CV_32FC1), map_y(13, 41, CV_32FC1);
            for (int y = 0; y < map_x.rows; ++y) {
                for (int x = 0; x < map_x.cols; ++x) {
                    const auto spread = [&](int side) {
                        const std::uint32_t r = next();
                        if (r % 61 == 0) return std::nanf("");
                        if (r % 67 == 0) return (r & 1 ? 1.0f : -1.0f) * 3e9f;
                        if (r % 71 == 0) return (r & 1 ? 1.0f : -1.0f) * 40000.0f;
                        // Steps of 1/64 from 3 before the side to 3 past it.
                        return static_cast<float>(static_cast<int>(r % (64 * (side + 6))) - 192) / 64.0f;
                    };
                    map_x.at<float>(y, x) = spread(size.width);
                    map_y.at<float>(y, x) = spread(size.height);
                }
            }
            cv::Mat expected, got(map_x.size(), src.type());
            cv::remap(src, expected, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REFLECT);
            remap_rows(src, map_x, map_y, got, cn == 3 ? row3 : row4);
            if (cv::norm(expected, got, cv::NORM_INF) != 0) return false;
        }
    }
    return true;
}

struct Loops {
    RowFunction row3 = nullptr;  // nothing: through cv::remap
    RowFunction row4 = nullptr;
};

const Loops& loops() {
    static const Loops chosen = [] {
        Loops made;
#if QM_BILINEAR_AVX2
        if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
            __builtin_cpu_supports("avx512vbmi") &&
            agrees_with_opencv(&row_avx512<3>, &row_avx512<4>)) {
            made.row3 = &row_avx512<3>;
            made.row4 = &row_avx512<4>;
        } else if (__builtin_cpu_supports("avx2") && agrees_with_opencv(&row_avx2<3>, &row_avx2<4>)) {
            made.row3 = &row_avx2<3>;
            made.row4 = &row_avx2<4>;
        }
#endif
        return made;
    }();
    return chosen;
}

}  // namespace

void remap_bilinear_reflect(const cv::Mat& src, const cv::Mat& map_x, const cv::Mat& map_y,
                            cv::Mat& dst) {
    CV_Assert((src.type() == CV_8UC3 || src.type() == CV_8UC4) && map_x.type() == CV_32FC1 &&
              map_y.type() == CV_32FC1 && map_x.size() == map_y.size());
    dst.create(map_x.size(), src.type());
    CV_Assert(dst.data != src.data);
    const Loops& own = loops();
    // Gathers take 32-bit offsets.
    const bool fits = src.step * static_cast<std::size_t>(src.rows) < (1u << 31);
    RowFunction row = src.channels() == 3 ? own.row3 : own.row4;
    if (!row || !fits || src.empty()) {
        cv::remap(src, dst, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REFLECT);
        return;
    }
    remap_rows(src, map_x, map_y, dst, row);
}

bool bilinear_remap_runs_own_loops() { return loops().row3 != nullptr; }

}  // namespace qm
