#include "effects/lab.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/softfloat.hpp>
#include <opencv2/imgproc.hpp>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QM_LAB_AVX2 1
#else
#define QM_LAB_AVX2 0
#endif

namespace qm {
namespace {

// OpenCV's fixed-point scales: channels after the gamma table carry 3
// fractional bits (0 to 2040), the matrix 12, the cube roots 15.
constexpr int GAMMA_SHIFT = 3;
constexpr int MATRIX_SHIFT = 12;
constexpr int CBRT_SHIFT = MATRIX_SHIFT + GAMMA_SHIFT;
constexpr int CBRT_TABLE_SIZE = 256 * 3 / 2 * (1 << GAMMA_SHIFT);
constexpr int L_SCALE = (116 * 255 + 50) / 100;
constexpr int L_SHIFT = -((16 * 255 * (1 << CBRT_SHIFT) + 50) / 100);
constexpr int AB_OFFSET = 128 * (1 << CBRT_SHIFT);

struct Tables {
    alignas(32) std::array<std::int32_t, 256> gamma{};
    alignas(32) std::array<std::int32_t, CBRT_TABLE_SIZE> cube_root{};
    // X, Y, Z rows of the matrix for the channels in B, G, R order.
    std::array<int, 9> matrix{};
    // The gamma table's low and high bytes, for byte permutes.
    alignas(64) std::array<std::uint8_t, 256> gamma_low{};
    alignas(64) std::array<std::uint8_t, 256> gamma_high{};
};

Tables build_tables() {
    using cv::softdouble;
    using cv::softfloat;
    Tables t;
    // sRGB to XYZ (D65), each row divided by the white point's component.
    const softdouble xyz[9] = {softdouble(0.412453), softdouble(0.357580), softdouble(0.180423),
                               softdouble(0.212671), softdouble(0.715160), softdouble(0.072169),
                               softdouble(0.019334), softdouble(0.119193), softdouble(0.950227)};
    const softdouble white[3] = {softdouble(0.950456), softdouble::one(), softdouble(1.088754)};
    const softdouble scale(1 << MATRIX_SHIFT);
    for (int row = 0; row < 3; ++row) {
        // Columns R, G, B of the row, stored for B, G, R.
        for (int column = 0; column < 3; ++column)
            t.matrix[static_cast<std::size_t>(row * 3 + 2 - column)] =
                cvRound(scale * xyz[row * 3 + column] / white[row]);
    }
    // The sRGB curve, in double precision from the float channel value.
    const softdouble threshold = softdouble(809) / softdouble(20000);
    const softdouble low_scale = softdouble(323) / softdouble(25);
    const softdouble power = softdouble(12) / softdouble(5);
    const softdouble offset = softdouble(11) / softdouble(200);
    const softfloat gamma_scale(255 * (1 << GAMMA_SHIFT));
    for (int i = 0; i < 256; ++i) {
        const softdouble x(softfloat(i) / softfloat(255));
        const softdouble linear = x <= threshold ? x / low_scale
                                                 : cv::pow((x + offset) / (softdouble::one() + offset), power);
        t.gamma[static_cast<std::size_t>(i)] = cvRound(gamma_scale * softfloat(linear));
        t.gamma_low[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(t.gamma[static_cast<std::size_t>(i)] & 255);
        t.gamma_high[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(t.gamma[static_cast<std::size_t>(i)] >> 8);
    }
    // The cube root, linear below (6/29)^3.
    const softfloat step = softfloat::one() / (softfloat(255) * softfloat(1 << GAMMA_SHIFT));
    const softfloat linear_below = softfloat(216) / softfloat(24389);
    const softfloat slope = softfloat(841) / softfloat(108);
    const softfloat bias = softfloat(16) / softfloat(116);
    const softfloat root_scale(1 << CBRT_SHIFT);
    for (int i = 0; i < CBRT_TABLE_SIZE; ++i) {
        const softfloat x = step * softfloat(i);
        const softfloat f = x < linear_below ? cv::mulAdd(x, slope, bias) : cv::cbrt(x);
        t.cube_root[static_cast<std::size_t>(i)] = cvRound(root_scale * f);
    }
    return t;
}

inline std::uint8_t saturate(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// One pixel, as OpenCV's loop computes it.
inline void pixel(const Tables& t, const std::uint8_t* p, std::uint8_t* l, std::uint8_t* a,
                  std::uint8_t* b) {
    const int c0 = t.gamma[p[0]], c1 = t.gamma[p[1]], c2 = t.gamma[p[2]];
    const auto& m = t.matrix;
    constexpr int HALF = 1 << (MATRIX_SHIFT - 1);
    const int fx = t.cube_root[static_cast<std::size_t>((c0 * m[0] + c1 * m[1] + c2 * m[2] + HALF) >> MATRIX_SHIFT)];
    const int fy = t.cube_root[static_cast<std::size_t>((c0 * m[3] + c1 * m[4] + c2 * m[5] + HALF) >> MATRIX_SHIFT)];
    const int fz = t.cube_root[static_cast<std::size_t>((c0 * m[6] + c1 * m[7] + c2 * m[8] + HALF) >> MATRIX_SHIFT)];
    constexpr int ROUND = 1 << (CBRT_SHIFT - 1);
    *l = saturate((L_SCALE * fy + L_SHIFT + ROUND) >> CBRT_SHIFT);
    *a = saturate((500 * (fx - fy) + AB_OFFSET + ROUND) >> CBRT_SHIFT);
    *b = saturate((200 * (fy - fz) + AB_OFFSET + ROUND) >> CBRT_SHIFT);
}

#if QM_LAB_AVX2
// Two 16-bit coefficients in one 32-bit lane, lo first.
int pair(int lo, int hi) {
    return static_cast<int>((static_cast<unsigned>(hi) << 16) | static_cast<unsigned>(lo));
}

// The cube-root table's index of one matrix row: (c0 k0 + c1 k1 + c2 k2)
// rounded off its 12 fractional bits, with c0 and c1 in the halves of c01.
__attribute__((target("avx2"))) inline __m256i table_index(__m256i c01, __m256i c2, __m256i k01,
                                                           __m256i k2, __m256i half) {
    const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(c01, k01), _mm256_madd_epi16(c2, k2));
    return _mm256_srli_epi32(_mm256_add_epi32(sum, half), MATRIX_SHIFT);
}

// 16 pixels a step, in two groups of eight: bytes to 32-bit lanes by a
// shuffle within each 128-bit half (pixels 0-3 and 4-7 of the group), the
// tables by gathers, the matrix by 16-bit multiply-adds (the channels and
// the coefficients stay below 2^15), then L, a and b packed to bytes with
// saturation. The last pixels, for which the loads would pass the row's
// end, go one by one.
__attribute__((target("avx2"))) void row_avx2(const Tables& t, const std::uint8_t* src, int n,
                                              std::uint8_t* l, std::uint8_t* a, std::uint8_t* b) {
    const __m256i take0 = _mm256_setr_epi8(0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1,
                                           0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1);
    const __m256i take1 = _mm256_setr_epi8(1, -1, -1, -1, 4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1,
                                           1, -1, -1, -1, 4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1);
    const __m256i take2 = _mm256_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1,
                                           2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1);
    const auto& m = t.matrix;
    const __m256i x01 = _mm256_set1_epi32(pair(m[0], m[1])), x2 = _mm256_set1_epi32(m[2]);
    const __m256i y01 = _mm256_set1_epi32(pair(m[3], m[4])), y2 = _mm256_set1_epi32(m[5]);
    const __m256i z01 = _mm256_set1_epi32(pair(m[6], m[7])), z2 = _mm256_set1_epi32(m[8]);
    const __m256i half = _mm256_set1_epi32(1 << (MATRIX_SHIFT - 1));
    const __m256i l_scale = _mm256_set1_epi32(L_SCALE);
    const __m256i l_shift = _mm256_set1_epi32(L_SHIFT + (1 << (CBRT_SHIFT - 1)));
    const __m256i k500 = _mm256_set1_epi32(500), k200 = _mm256_set1_epi32(200);
    const __m256i ab_shift = _mm256_set1_epi32(AB_OFFSET + (1 << (CBRT_SHIFT - 1)));
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 0, 0, 0, 0);
    const int* gamma = t.gamma.data();
    const int* root = t.cube_root.data();
    int i = 0;
    // The second group's upper load reads bytes up to 3 * i + 52.
    for (; i + 18 <= n; i += 16) {
        __m256i out[3][2];
        for (int g = 0; g < 2; ++g) {
            const std::uint8_t* p = src + 3 * (i + 8 * g);
            const __m256i v = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 12),
                                                  reinterpret_cast<const __m128i*>(p));
            const __m256i c0 = _mm256_i32gather_epi32(gamma, _mm256_shuffle_epi8(v, take0), 4);
            const __m256i c1 = _mm256_i32gather_epi32(gamma, _mm256_shuffle_epi8(v, take1), 4);
            const __m256i c2 = _mm256_i32gather_epi32(gamma, _mm256_shuffle_epi8(v, take2), 4);
            const __m256i c01 = _mm256_or_si256(c0, _mm256_slli_epi32(c1, 16));
            const __m256i fx = _mm256_i32gather_epi32(root, table_index(c01, c2, x01, x2, half), 4);
            const __m256i fy = _mm256_i32gather_epi32(root, table_index(c01, c2, y01, y2, half), 4);
            const __m256i fz = _mm256_i32gather_epi32(root, table_index(c01, c2, z01, z2, half), 4);
            out[0][g] = _mm256_srai_epi32(_mm256_add_epi32(_mm256_mullo_epi32(fy, l_scale), l_shift), CBRT_SHIFT);
            out[1][g] = _mm256_srai_epi32(
                _mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(fx, fy), k500), ab_shift), CBRT_SHIFT);
            out[2][g] = _mm256_srai_epi32(
                _mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(fy, fz), k200), ab_shift), CBRT_SHIFT);
        }
        std::uint8_t* planes[3] = {l + i, a + i, b + i};
        for (int c = 0; c < 3; ++c) {
            // Halves hold pixels 0-3 | 4-7 and 8-11 | 12-15; the packs keep
            // to their halves, so the four-byte runs are put in order last.
            const __m256i words = _mm256_packs_epi32(out[c][0], out[c][1]);
            const __m256i bytes = _mm256_packus_epi16(words, words);
            const __m256i ordered = _mm256_permutevar8x32_epi32(bytes, order);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(planes[c]), _mm256_castsi256_si128(ordered));
        }
    }
    for (; i < n; ++i) pixel(t, src + 3 * i, l + i, a + i, b + i);
}

// GCC 12 warns of the undefined registers its own AVX-512 headers start
// from; nothing here reads one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wpsabi"

// table_index on 16 lanes, the rounding term in the high half of k2.
__attribute__((target("avx512f,avx512bw"))) inline __m512i table_index_512(__m512i c01, __m512i c2,
                                                                          __m512i k01, __m512i k2) {
    return _mm512_srli_epi32(_mm512_add_epi32(_mm512_madd_epi16(c01, k01), _mm512_madd_epi16(c2, k2)),
                             MATRIX_SHIFT);
}

// 64 pixels a step on AVX-512 with byte permutes (VBMI): the three
// channels parted by two-register permutes, the gamma table (256 values
// below 2^11) looked up as its low and high bytes by permutes of four
// registers each, the matrix by 16-bit multiply-adds (the rounding term
// rides along as a fourth coefficient), the cube roots by 16-lane gathers.
// Unpacking bytes to words and words to double words within 128-bit
// lanes, and packing back the same way, keeps every pixel in its place.
// The last pixels go to the AVX2 rows.
__attribute__((target("avx2,avx512f,avx512bw,avx512vbmi"))) void row_avx512(
    const Tables& t, const std::uint8_t* src, int n, std::uint8_t* l, std::uint8_t* a,
    std::uint8_t* b) {
    // Channel c of pixel j is byte 3 j + c of the 192 loaded: from the first
    // two registers below 128, else from the last two.
    alignas(64) std::uint8_t first[3][64], second[3][64];
    __mmask64 from_second[3];
    for (int c = 0; c < 3; ++c) {
        std::uint64_t mask = 0;
        for (int j = 0; j < 64; ++j) {
            const int at = 3 * j + c;
            first[c][j] = static_cast<std::uint8_t>(at & 127);
            second[c][j] = static_cast<std::uint8_t>((at - 64) & 127);
            if (at >= 128) mask |= std::uint64_t{1} << j;
        }
        from_second[c] = mask;
    }
    __m512i first_index[3], second_index[3];
    for (int c = 0; c < 3; ++c) {
        first_index[c] = _mm512_load_si512(first[c]);
        second_index[c] = _mm512_load_si512(second[c]);
    }
    const __m512i low0 = _mm512_load_si512(t.gamma_low.data()), low1 = _mm512_load_si512(t.gamma_low.data() + 64);
    const __m512i low2 = _mm512_load_si512(t.gamma_low.data() + 128), low3 = _mm512_load_si512(t.gamma_low.data() + 192);
    const __m512i high0 = _mm512_load_si512(t.gamma_high.data()), high1 = _mm512_load_si512(t.gamma_high.data() + 64);
    const __m512i high2 = _mm512_load_si512(t.gamma_high.data() + 128), high3 = _mm512_load_si512(t.gamma_high.data() + 192);
    const auto& m = t.matrix;
    constexpr int HALF = 1 << (MATRIX_SHIFT - 1);
    const __m512i x01 = _mm512_set1_epi32(pair(m[0], m[1])), x2 = _mm512_set1_epi32(pair(m[2], HALF));
    const __m512i y01 = _mm512_set1_epi32(pair(m[3], m[4])), y2 = _mm512_set1_epi32(pair(m[5], HALF));
    const __m512i z01 = _mm512_set1_epi32(pair(m[6], m[7])), z2 = _mm512_set1_epi32(pair(m[8], HALF));
    const __m512i one = _mm512_set1_epi16(1);
    const __m512i l_scale = _mm512_set1_epi32(L_SCALE);
    const __m512i l_shift = _mm512_set1_epi32(L_SHIFT + (1 << (CBRT_SHIFT - 1)));
    const __m512i k500 = _mm512_set1_epi32(500), k200 = _mm512_set1_epi32(200);
    const __m512i ab_shift = _mm512_set1_epi32(AB_OFFSET + (1 << (CBRT_SHIFT - 1)));
    const int* root = t.cube_root.data();
    int i = 0;
    for (; i + 64 <= n; i += 64) {
        const std::uint8_t* p = src + 3 * i;
        const __m512i v0 = _mm512_loadu_si512(p), v1 = _mm512_loadu_si512(p + 64);
        const __m512i v2 = _mm512_loadu_si512(p + 128);
        // Gamma of each channel as words: [0] bytes 0-7 of each lane, [1] 8-15.
        __m512i c[3][2];
        for (int ch = 0; ch < 3; ++ch) {
            const __m512i bytes = _mm512_mask_blend_epi8(
                from_second[ch], _mm512_permutex2var_epi8(v0, first_index[ch], v1),
                _mm512_permutex2var_epi8(v1, second_index[ch], v2));
            const __mmask64 upper = _mm512_movepi8_mask(bytes);
            const __m512i lo = _mm512_mask_blend_epi8(upper, _mm512_permutex2var_epi8(low0, bytes, low1),
                                                      _mm512_permutex2var_epi8(low2, bytes, low3));
            const __m512i hi = _mm512_mask_blend_epi8(upper, _mm512_permutex2var_epi8(high0, bytes, high1),
                                                      _mm512_permutex2var_epi8(high2, bytes, high3));
            c[ch][0] = _mm512_unpacklo_epi8(lo, hi);
            c[ch][1] = _mm512_unpackhi_epi8(lo, hi);
        }
        __m512i words[3][2];
        for (int h = 0; h < 2; ++h) {
            __m512i out[3][2];
            for (int q = 0; q < 2; ++q) {
                const __m512i c01 = q == 0 ? _mm512_unpacklo_epi16(c[0][h], c[1][h])
                                           : _mm512_unpackhi_epi16(c[0][h], c[1][h]);
                const __m512i c2 = q == 0 ? _mm512_unpacklo_epi16(c[2][h], one)
                                          : _mm512_unpackhi_epi16(c[2][h], one);
                const __m512i fx = _mm512_i32gather_epi32(table_index_512(c01, c2, x01, x2), root, 4);
                const __m512i fy = _mm512_i32gather_epi32(table_index_512(c01, c2, y01, y2), root, 4);
                const __m512i fz = _mm512_i32gather_epi32(table_index_512(c01, c2, z01, z2), root, 4);
                out[0][q] = _mm512_srai_epi32(_mm512_add_epi32(_mm512_mullo_epi32(fy, l_scale), l_shift), CBRT_SHIFT);
                out[1][q] = _mm512_srai_epi32(
                    _mm512_add_epi32(_mm512_mullo_epi32(_mm512_sub_epi32(fx, fy), k500), ab_shift), CBRT_SHIFT);
                out[2][q] = _mm512_srai_epi32(
                    _mm512_add_epi32(_mm512_mullo_epi32(_mm512_sub_epi32(fy, fz), k200), ab_shift), CBRT_SHIFT);
            }
            for (int ch = 0; ch < 3; ++ch) words[ch][h] = _mm512_packs_epi32(out[ch][0], out[ch][1]);
        }
        std::uint8_t* planes[3] = {l + i, a + i, b + i};
        for (int ch = 0; ch < 3; ++ch)
            _mm512_storeu_si512(planes[ch], _mm512_packus_epi16(words[ch][0], words[ch][1]));
    }
    if (i < n) row_avx2(t, src + 3 * i, n - i, l + i, a + i, b + i);
}
#pragma GCC diagnostic pop
#endif

// Through OpenCV: the whole image at once, then split into the planes
// (written in place where they have the image's size already).
void through_opencv(const cv::Mat& bgr, cv::Mat& l, cv::Mat& a, cv::Mat& b) {
    cv::Mat lab;
    cv::cvtColor(bgr, lab, cv::COLOR_BGR2Lab);
    cv::Mat planes[3] = {l, a, b};
    cv::split(lab, planes);
}

// One row through OpenCV, into the planes' bytes.
void row_opencv(const std::uint8_t* src, int n, std::uint8_t* l, std::uint8_t* a, std::uint8_t* b) {
    cv::Mat pl(1, n, CV_8UC1, l), pa(1, n, CV_8UC1, a), pb(1, n, CV_8UC1, b);
    through_opencv(cv::Mat(1, n, CV_8UC3, const_cast<std::uint8_t*>(src)), pl, pa, pb);
}

using RowFunction = void (*)(const Tables&, const std::uint8_t*, int, std::uint8_t*, std::uint8_t*,
                             std::uint8_t*);

// Whether the row function gives OpenCV's bytes for a sample of colours:
// every grey, every pure and mixed primary level, and 2^18 colours spread
// over the cube, in rows of uneven lengths so that the one-by-one ends are
// met as well.
bool agrees_with_opencv(const Tables& t, RowFunction row) {
    std::vector<std::uint8_t> bgr;
    for (int v = 0; v < 256; ++v) {
        const auto c = static_cast<std::uint8_t>(v);
        const std::uint8_t colours[7][3] = {{c, c, c}, {c, 0, 0}, {0, c, 0}, {0, 0, c},
                                            {c, c, 0}, {0, c, c}, {c, 0, c}};
        for (const auto& colour : colours) bgr.insert(bgr.end(), colour, colour + 3);
    }
    std::uint32_t state = 12345;
    for (int i = 0; i < (1 << 18); ++i) {
        state = state * 1664525u + 1013904223u;
        for (int shift : {8, 16, 24}) bgr.push_back(static_cast<std::uint8_t>(state >> shift));
    }
    const int total = static_cast<int>(bgr.size() / 3);
    std::vector<std::uint8_t> l(static_cast<std::size_t>(total)), a(l.size()), b(l.size());
    std::vector<std::uint8_t> rl(l.size()), ra(l.size()), rb(l.size());
    for (int start = 0, length = 1; start < total; start += length, length = length % 97 + 1) {
        const int n = std::min(length, total - start);
        const std::uint8_t* p = bgr.data() + 3 * static_cast<std::size_t>(start);
        const auto s = static_cast<std::size_t>(start);
        row(t, p, n, l.data() + s, a.data() + s, b.data() + s);
        row_opencv(p, n, rl.data() + s, ra.data() + s, rb.data() + s);
    }
    return l == rl && a == ra && b == rb;
}

struct Converter {
    Tables tables;
    RowFunction row = nullptr;  // nothing: through OpenCV
};

const Converter& converter() {
    static const Converter c = [] {
        Converter made;
#if QM_LAB_AVX2
        if (__builtin_cpu_supports("avx2")) {
            made.tables = build_tables();
            if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi") &&
                agrees_with_opencv(made.tables, &row_avx512))
                made.row = &row_avx512;
            else if (agrees_with_opencv(made.tables, &row_avx2))
                made.row = &row_avx2;
        }
#endif
        return made;
    }();
    return c;
}

}  // namespace

void bgr_to_lab_planes(const cv::Mat& bgr, cv::Mat& l, cv::Mat& a, cv::Mat& b) {
    CV_Assert(bgr.type() == CV_8UC3);
    l.create(bgr.size(), CV_8UC1);
    a.create(bgr.size(), CV_8UC1);
    b.create(bgr.size(), CV_8UC1);
    if (bgr.empty()) return;
    const Converter& c = converter();
    if (!c.row) return through_opencv(bgr, l, a, b);
    for (int y = 0; y < bgr.rows; ++y)
        c.row(c.tables, bgr.ptr<std::uint8_t>(y), bgr.cols, l.ptr<std::uint8_t>(y),
              a.ptr<std::uint8_t>(y), b.ptr<std::uint8_t>(y));
}

bool lab_runs_own_tables() { return converter().row != nullptr; }

}  // namespace qm
