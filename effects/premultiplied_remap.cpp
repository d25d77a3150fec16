/*
 * Warps a four-channel frame by two position maps, weighting each neighbour's colour by its alpha.
 * The entry point checks the types, allocates the result and goes row by row through either an
 * eight-pixel vector path or a scalar one. The vector path hands groups that touch the border, and
 * the tail of a row, back to the scalar one, so both must give the same bytes for the same
 * position. A change to the arithmetic or rounding of one therefore has to be made in the other.
 */
#include "effects/premultiplied_remap.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <opencv2/core/base.hpp>

#include "effects/remap_positions.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// Target attributes and __builtin_cpu_supports are GCC and Clang extensions; with 0 here the
// vector code is not compiled and rows take the scalar path.
#define QM_REMAP_AVX2 1
#else
#define QM_REMAP_AVX2 0
#endif

namespace qm {
namespace {

using remap::Source;

// memcpy allows any alignment. The shifts in sample() rely on little-endian order, where the
// fourth byte, alpha, becomes the top 8 bits.
inline std::uint32_t load_pixel(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// One result pixel, as four bytes in memory order. The AVX2 rows below
// compute the same values with the same integer and float operations.
inline std::uint32_t sample(const Source& s, float mx, float my) {
    const remap::Neighbourhood n = remap::neighbourhood(s, mx, my);
    const std::int32_t fx = n.fx, fy = n.fy, gx = 32 - fx, gy = 32 - fy;
    // The products sum to 1024 and the shift takes that to 2^15. With fx = 8 and fy = 16 the
    // weights are 12288, 4096, 12288 and 4096, together 32768.
    const std::int32_t w[4] = {(gx * gy) << 5, (fx * gy) << 5, (gx * fy) << 5, (fx * fy) << 5};
    const std::uint32_t p[4] = {load_pixel(n.above + 4 * n.x0), load_pixel(n.above + 4 * n.x1),
                                load_pixel(n.below + 4 * n.x0), load_pixel(n.below + 4 * n.x1)};
    // At most 32768 * 255, which a float holds exactly; the premultiplied sums reach 32768 * 255 *
    // 255 = 2130739200, just inside 32 signed bits.
    std::int32_t a[4], sa = 0;
    for (int i = 0; i < 4; ++i) {
        a[i] = static_cast<std::int32_t>(p[i] >> 24);
        sa += w[i] * a[i];
    }
    // Adding 2^14 rounds to nearest: a sum of 16384 gives alpha 1, 16383 gives 0. Leaving at 0
    // also keeps the divisor below above zero.
    const std::int32_t alpha = (sa + (1 << 14)) >> 15;
    if (alpha == 0) return 0;
    const bool uniform = a[0] == a[1] && a[0] == a[2] && a[0] == a[3];
    const float total = static_cast<float>(sa);
    std::uint32_t out = static_cast<std::uint32_t>(alpha) << 24;
    for (int c = 0; c < 3; ++c) {
        std::int32_t straight = 0, premultiplied = 0;
        for (int i = 0; i < 4; ++i) {
            const auto v = static_cast<std::int32_t>((p[i] >> (8 * c)) & 255);
            straight += w[i] * v;
            premultiplied += w[i] * (v * a[i]);
        }
        std::int32_t colour;
        if (uniform) {
            colour = (straight + (1 << 14)) >> 15;
        } else {
            // Half the weight on colour 200 with alpha 255 and half on colour 100 with alpha 0
            // gives 835584000 / 4177920 = 200, with a result alpha of 128. The cast truncates, so
            // the added 0.5 does the rounding.
            const float q = static_cast<float>(premultiplied) / total;
            colour = std::min(static_cast<std::int32_t>(q + 0.5f), 255);
        }
        out |= static_cast<std::uint32_t>(colour) << (8 * c);
    }
    return out;
}

// Here n is the end index, not a count, and the pointers are those of the row's start, so the
// vector path can pass any stretch of the row.
void row_plain(const Source& s, const float* mx, const float* my, std::uint8_t* dst, int x0,
               int n) {
    for (int x = x0; x < n; ++x) {
        const std::uint32_t v = sample(s, mx[x], my[x]);
        std::memcpy(dst + 4 * x, &v, sizeof v);
    }
}

#if QM_REMAP_AVX2
// Eight pixels a step while all eight neighbourhoods lie inside the frame
// (the others go to sample()): positions by the same rounding conversion,
// neighbours by gathers, the same integer sums and float quotient.
__attribute__((target("avx2"))) void row_avx2(const Source& s, const float* mx, const float* my,
                                              std::uint8_t* dst, int n) {
    const __m256 k32 = _mm256_set1_ps(32.0f);
    const __m256i lo = _mm256_set1_epi32(-32768), hi = _mm256_set1_epi32(32767);
    const __m256i last_x = _mm256_set1_epi32(s.w - 1), last_y = _mm256_set1_epi32(s.h - 1);
    const __m256i minus1 = _mm256_set1_epi32(-1), k31 = _mm256_set1_epi32(31);
    const __m256i k32i = _mm256_set1_epi32(32), k255 = _mm256_set1_epi32(255);
    const __m256i half = _mm256_set1_epi32(1 << 14), zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i step = _mm256_set1_epi32(static_cast<int>(s.step));
    const __m256 point5 = _mm256_set1_ps(0.5f);
    // A gather with scale 1 adds byte offsets, so one offset per pixel serves all four neighbours:
    // the right one lies 4 bytes on, the lower one a row step on.
    const int* b0 = reinterpret_cast<const int*>(s.base);
    const int* b1 = reinterpret_cast<const int*>(s.base + 4);
    const int* b2 = reinterpret_cast<const int*>(s.base + s.step);
    const int* b3 = reinterpret_cast<const int*>(s.base + s.step + 4);
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        // Under the default rounding mode this rounds ties to even and turns NaN or out-of-range
        // positions into INT_MIN, which clamps to -32768 below and so counts as outside.
        const __m256i px = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(mx + x), k32));
        const __m256i py = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(my + x), k32));
        const __m256i ix = _mm256_max_epi32(_mm256_min_epi32(_mm256_srai_epi32(px, 5), hi), lo);
        const __m256i iy = _mm256_max_epi32(_mm256_min_epi32(_mm256_srai_epi32(py, 5), hi), lo);
        // The right and lower neighbours must exist too, so ix may be at most w - 2: in a frame
        // 640 wide, 0 to 638.
        const __m256i inside = _mm256_and_si256(
            _mm256_and_si256(_mm256_cmpgt_epi32(ix, minus1), _mm256_cmpgt_epi32(last_x, ix)),
            _mm256_and_si256(_mm256_cmpgt_epi32(iy, minus1), _mm256_cmpgt_epi32(last_y, iy)));
        // One lane outside sends the whole group to the scalar path, which mirrors at the border;
        // a gather there would read beyond the frame.
        if (_mm256_movemask_epi8(inside) != -1) {
            row_plain(s, mx, my, dst, x, x + 8);
            continue;
        }
        const __m256i off = _mm256_add_epi32(_mm256_mullo_epi32(iy, step), _mm256_slli_epi32(ix, 2));
        const __m256i p[4] = {_mm256_i32gather_epi32(b0, off, 1), _mm256_i32gather_epi32(b1, off, 1),
                              _mm256_i32gather_epi32(b2, off, 1), _mm256_i32gather_epi32(b3, off, 1)};
        const __m256i fx = _mm256_and_si256(px, k31), fy = _mm256_and_si256(py, k31);
        const __m256i gx = _mm256_sub_epi32(k32i, fx), gy = _mm256_sub_epi32(k32i, fy);
        const __m256i w[4] = {_mm256_slli_epi32(_mm256_mullo_epi32(gx, gy), 5),
                              _mm256_slli_epi32(_mm256_mullo_epi32(fx, gy), 5),
                              _mm256_slli_epi32(_mm256_mullo_epi32(gx, fy), 5),
                              _mm256_slli_epi32(_mm256_mullo_epi32(fx, fy), 5)};
        __m256i a[4], sa = zero;
        for (int i = 0; i < 4; ++i) {
            // A logical shift, because an alpha of 128 or more sets the sign bit and an arithmetic
            // shift would make it negative.
            a[i] = _mm256_srli_epi32(p[i], 24);
            sa = _mm256_add_epi32(sa, _mm256_mullo_epi32(w[i], a[i]));
        }
        const __m256i alpha = _mm256_srai_epi32(_mm256_add_epi32(sa, half), 15);
        // All ones where alpha is not 0; it clears the colours where the scalar path returns 0
        // early.
        const __m256i shown = _mm256_xor_si256(_mm256_cmpeq_epi32(alpha, zero), minus1);
        const __m256i uniform =
            _mm256_and_si256(_mm256_cmpeq_epi32(a[0], a[1]),
                             _mm256_and_si256(_mm256_cmpeq_epi32(a[0], a[2]),
                                              _mm256_cmpeq_epi32(a[0], a[3])));
        // Lanes cannot leave early, so a sum of 0 is raised to 1 to avoid dividing by zero; sums
        // from 1 up are unchanged.
        const __m256 total = _mm256_cvtepi32_ps(_mm256_max_epi32(sa, one));
        __m256i out = _mm256_slli_epi32(alpha, 24);
        for (int c = 0; c < 3; ++c) {
            __m256i straight = zero, premultiplied = zero;
            for (int i = 0; i < 4; ++i) {
                const __m256i v = _mm256_and_si256(_mm256_srli_epi32(p[i], 8 * c), k255);
                straight = _mm256_add_epi32(straight, _mm256_mullo_epi32(w[i], v));
                premultiplied = _mm256_add_epi32(
                    premultiplied, _mm256_mullo_epi32(w[i], _mm256_mullo_epi32(v, a[i])));
            }
            straight = _mm256_srai_epi32(_mm256_add_epi32(straight, half), 15);
            const __m256 q = _mm256_div_ps(_mm256_cvtepi32_ps(premultiplied), total);
            const __m256i mixed = _mm256_min_epi32(_mm256_cvttps_epi32(_mm256_add_ps(q, point5)), k255);
            __m256i colour = _mm256_blendv_epi8(mixed, straight, uniform);
            colour = _mm256_and_si256(colour, shown);
            out = _mm256_or_si256(out, _mm256_slli_epi32(colour, 8 * c));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * x), out);
    }
    // Fewer than eight pixels remain, and x is the first one not yet written.
    row_plain(s, mx, my, dst, x, n);
}

bool use_avx2() {
    // Asked once and kept. The target attribute compiles the AVX2 code whatever the build flags
    // are, so the processor has to be checked before it runs.
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

}  // namespace

void remap_premultiplied(const cv::Mat& src, const cv::Mat& map_x, const cv::Mat& map_y,
                         cv::Mat& dst) {
    CV_Assert(src.type() == CV_8UC4 && map_x.type() == CV_32FC1 && map_y.type() == CV_32FC1);
    CV_Assert(map_x.size() == map_y.size());
    // A buffer that already has this size and type is kept, so dst must not share pixels with src:
    // rows are written while later ones still read the source.
    dst.create(map_x.size(), CV_8UC4);
    const Source s{src.ptr<std::uint8_t>(), src.step, src.cols, src.rows};
#if QM_REMAP_AVX2
    // Gathers take 32-bit offsets; the frame must have at least two rows
    // and columns for the inner neighbourhoods.
    const bool vector = use_avx2() && src.step * static_cast<std::size_t>(src.rows) < (1u << 31) &&
                        src.cols >= 2 && src.rows >= 2;
#endif
    for (int y = 0; y < dst.rows; ++y) {
        const float* mx = map_x.ptr<float>(y);
        const float* my = map_y.ptr<float>(y);
        std::uint8_t* d = dst.ptr<std::uint8_t>(y);
#if QM_REMAP_AVX2
        if (vector) {
            row_avx2(s, mx, my, d, dst.cols);
            continue;
        }
#endif
        row_plain(s, mx, my, d, 0, dst.cols);
    }
}

}  // namespace qm
