#include "video/bgr_to_yuv420.h"

#include <cstddef>
#include <stdexcept>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QM_YUV420_AVX2 1
#else
#define QM_YUV420_AVX2 0
#endif

namespace qm {
namespace {

// libswscale's BT.601 coefficients for limited range, in 15 bits, rounded as
// it rounds them.
constexpr int coefficient(double c, double scale) {
    return c < 0 ? -static_cast<int>(-c * scale / 255.0 * (1 << 15) + 0.5)
                 : static_cast<int>(c * scale / 255.0 * (1 << 15) + 0.5);
}
constexpr int RY = coefficient(0.299, 219), GY = coefficient(0.587, 219), BY = coefficient(0.114, 219);
constexpr int RU = coefficient(-0.169, 224), GU = coefficient(-0.331, 224), BU = coefficient(0.500, 224);
constexpr int RV = coefficient(0.500, 224), GV = coefficient(-0.419, 224), BV = coefficient(-0.081, 224);

// The C code's samples: one sum, one shift.
inline std::uint8_t luma_in_one(int b, int g, int r) {
    return static_cast<std::uint8_t>(((RY * r + GY * g + BY * b) >> 15) + 16);
}
inline std::uint8_t chroma_in_one(int b, int g, int r, int cb, int cg, int cr) {
    return static_cast<std::uint8_t>(((cr * r + cg * g + cb * b) >> 15) + 128);
}

// The MMX code's: blue and green summed and shifted by 8, red shifted by 8,
// the two added and shifted by 7.
inline int in_two(int b, int g, int r, int cb, int cg, int cr) {
    return (((b * cb + g * cg) >> 8) + ((r * cr) >> 8)) >> 7;
}
inline int rounded_mean(int a, int b) { return (a + b + 1) >> 1; }

// Columns [x0, width) of the rows y and y + 1 and of their chroma row: as
// the C code makes them (`ends`) or as the MMX code does. (Unused where
// there is no AVX2 code.)
[[maybe_unused]] void pair_plain(const std::uint8_t* top, const std::uint8_t* bottom,
                                 std::uint8_t* y_top, std::uint8_t* y_bottom, std::uint8_t* u,
                                 std::uint8_t* v, int x0, int width, bool ends) {
    for (int x = x0; x < width; x += 2) {
        const std::uint8_t* t = top + 3 * x;
        const std::uint8_t* b = bottom + 3 * x;
        const int c = x / 2;
        if (ends) {
            y_top[x] = luma_in_one(t[0], t[1], t[2]);
            y_top[x + 1] = luma_in_one(t[3], t[4], t[5]);
            y_bottom[x] = luma_in_one(b[0], b[1], b[2]);
            y_bottom[x + 1] = luma_in_one(b[3], b[4], b[5]);
            u[c] = chroma_in_one(t[0], t[1], t[2], BU, GU, RU);
            v[c] = chroma_in_one(t[0], t[1], t[2], BV, GV, RV);
            continue;
        }
        y_top[x] = static_cast<std::uint8_t>(in_two(t[0], t[1], t[2], BY, GY, RY) + 16);
        y_top[x + 1] = static_cast<std::uint8_t>(in_two(t[3], t[4], t[5], BY, GY, RY) + 16);
        y_bottom[x] = static_cast<std::uint8_t>(in_two(b[0], b[1], b[2], BY, GY, RY) + 16);
        y_bottom[x + 1] = static_cast<std::uint8_t>(in_two(b[3], b[4], b[5], BY, GY, RY) + 16);
        int m[3];
        for (int k = 0; k < 3; ++k)
            m[k] = rounded_mean(rounded_mean(t[k], b[k]), rounded_mean(t[k + 3], b[k + 3]));
        u[c] = static_cast<std::uint8_t>(in_two(m[0], m[1], m[2], BU, GU, RU) + 128);
        v[c] = static_cast<std::uint8_t>(in_two(m[0], m[1], m[2], BV, GV, RV) + 128);
    }
}

#if QM_YUV420_AVX2
// GCC 12 warns that passing AVX values changes the ABI; these functions are
// inlined into one that runs only on AVX2.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

// The three channels of 32 pixels (96 bytes) as planes: pixels 0-15 in the
// low lane, 16-31 in the high one.
struct Planes {
    __m256i b, g, r;
};

// Byte shuffles that gather one channel's bytes from each 16 of a lane's 48.
struct Shuffles {
    alignas(32) std::uint8_t pick[3][3][32];  // [channel][which 16 bytes]
};

const Shuffles& shuffles() {
    static const Shuffles made = [] {
        Shuffles s{};
        for (int channel = 0; channel < 3; ++channel)
            for (int part = 0; part < 3; ++part)
                for (int i = 0; i < 16; ++i) {
                    const int byte = 3 * i + channel;
                    s.pick[channel][part][i] = s.pick[channel][part][i + 16] =
                        byte / 16 == part ? static_cast<std::uint8_t>(byte % 16) : 0x80;
                }
        return s;
    }();
    return made;
}

using Picks = __m256i[3][3];

// 16 bytes at p in the low lane, the 16 at p + 48 in the high one.
__attribute__((target("avx2"))) inline __m256i lanes_at(const std::uint8_t* p) {
    return _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), 1);
}

__attribute__((target("avx2"))) inline Planes planes_of(const std::uint8_t* p, const Picks& pick) {
    const __m256i part[3] = {lanes_at(p), lanes_at(p + 16), lanes_at(p + 32)};
    __m256i channel[3];
    for (int c = 0; c < 3; ++c)
        channel[c] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(part[0], pick[c][0]),
                                                     _mm256_shuffle_epi8(part[1], pick[c][1])),
                                     _mm256_shuffle_epi8(part[2], pick[c][2]));
    return {channel[0], channel[1], channel[2]};
}

// in_two on 16-bit samples: blue and green words paired for madd, red by a
// high multiply ((r << 8) x c >> 16 is (r x c) >> 8 for a positive c).
__attribute__((target("avx2"))) inline __m256i luma_words(__m256i b, __m256i g, __m256i r) {
    const __m256i bg_weights = _mm256_set1_epi32((GY << 16) | BY);
    const __m256i low = _mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(b, g), bg_weights), 8);
    const __m256i high = _mm256_srai_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(b, g), bg_weights), 8);
    const __m256i red = _mm256_mulhi_epu16(_mm256_slli_epi16(r, 8), _mm256_set1_epi16(RY));
    const __m256i sum = _mm256_add_epi16(_mm256_packs_epi32(low, high), red);
    return _mm256_add_epi16(_mm256_srli_epi16(sum, 7), _mm256_set1_epi16(16));
}

// 32 luma bytes of one row's planes, in order.
__attribute__((target("avx2"))) inline void store_luma(const Planes& p, std::uint8_t* out) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i low = luma_words(_mm256_unpacklo_epi8(p.b, zero), _mm256_unpacklo_epi8(p.g, zero),
                                   _mm256_unpacklo_epi8(p.r, zero));
    const __m256i high = luma_words(_mm256_unpackhi_epi8(p.b, zero), _mm256_unpackhi_epi8(p.g, zero),
                                    _mm256_unpackhi_epi8(p.r, zero));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_packus_epi16(low, high));
}

// in_two on pairs of blue and green words and of red and zero, in 32 bits.
__attribute__((target("avx2"))) inline __m256i in_two_words(__m256i bg, __m256i r0, __m256i bg_weights,
                                                            __m256i r_weights) {
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_srai_epi32(_mm256_madd_epi16(bg, bg_weights), 8),
                                              _mm256_srai_epi32(_mm256_madd_epi16(r0, r_weights), 8)),
                             7);
}

// The rounded mean of two rows' bytes, then that of each pair of columns:
// 16 words from 32 pixels.
__attribute__((target("avx2"))) inline __m256i block_means(__m256i top, __m256i bottom) {
    const __m256i rows = _mm256_avg_epu8(top, bottom);
    return _mm256_avg_epu16(_mm256_and_si256(rows, _mm256_set1_epi16(0xff)), _mm256_srli_epi16(rows, 8));
}

// in_two of the means, for chroma of coefficients cb, cg, cr: 16 words.
__attribute__((target("avx2"))) inline __m256i chroma_words(__m256i b, __m256i g, __m256i r, int cb,
                                                            int cg, int cr) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i bg_weights = _mm256_set1_epi32(static_cast<int>((static_cast<unsigned>(cg) << 16) |
                                                                  (static_cast<unsigned>(cb) & 0xffff)));
    const __m256i r_weights = _mm256_set1_epi32(cr & 0xffff);
    const __m256i low = in_two_words(_mm256_unpacklo_epi16(b, g), _mm256_unpacklo_epi16(r, zero),
                                     bg_weights, r_weights);
    const __m256i high = in_two_words(_mm256_unpackhi_epi16(b, g), _mm256_unpackhi_epi16(r, zero),
                                      bg_weights, r_weights);
    return _mm256_add_epi16(_mm256_packs_epi32(low, high), _mm256_set1_epi16(128));
}

// 16 chroma bytes from 16 words.
__attribute__((target("avx2"))) inline void store_chroma(__m256i words, std::uint8_t* out) {
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
}

// The MMX code's rows y and y + 1 and their chroma row, 32 columns a step.
__attribute__((target("avx2"))) void pair_avx2(const std::uint8_t* top, const std::uint8_t* bottom,
                                               std::uint8_t* y_top, std::uint8_t* y_bottom,
                                               std::uint8_t* u, std::uint8_t* v, int width) {
    const Shuffles& s = shuffles();
    Picks pick;
    for (int c = 0; c < 3; ++c)
        for (int part = 0; part < 3; ++part)
            pick[c][part] = _mm256_load_si256(reinterpret_cast<const __m256i*>(s.pick[c][part]));
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        const Planes t = planes_of(top + 3 * x, pick);
        const Planes b = planes_of(bottom + 3 * x, pick);
        store_luma(t, y_top + x);
        store_luma(b, y_bottom + x);
        const __m256i mb = block_means(t.b, b.b), mg = block_means(t.g, b.g),
                      mr = block_means(t.r, b.r);
        store_chroma(chroma_words(mb, mg, mr, BU, GU, RU), u + x / 2);
        store_chroma(chroma_words(mb, mg, mr, BV, GV, RV), v + x / 2);
    }
    pair_plain(top, bottom, y_top, y_bottom, u, v, x, width, false);
}
#pragma GCC diagnostic pop
#endif

}  // namespace

bool bgr_to_yuv420p_available() {
#if QM_YUV420_AVX2
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
#else
    return false;
#endif
}

void bgr_to_yuv420p(const cv::Mat& bgr, std::uint8_t* out) {
    if (bgr.type() != CV_8UC3 || bgr.cols % 2 != 0 || bgr.rows % 2 != 0)
        throw std::invalid_argument("bgr_to_yuv420p: not an 8-bit BGR frame of even size");
    if (!bgr_to_yuv420p_available())
        throw std::logic_error("bgr_to_yuv420p: not on this processor");
#if QM_YUV420_AVX2
    const int w = bgr.cols, h = bgr.rows;
    const auto luma = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    const auto chroma_width = static_cast<std::size_t>(w / 2);
    std::uint8_t* U = out + luma;
    std::uint8_t* V = U + luma / 4;
    for (int y = 0; y < h; y += 2) {
        const std::uint8_t* top = bgr.ptr<std::uint8_t>(y);
        const std::uint8_t* bottom = bgr.ptr<std::uint8_t>(y + 1);
        std::uint8_t* y_top = out + static_cast<std::size_t>(w) * static_cast<std::size_t>(y);
        std::uint8_t* u = U + chroma_width * static_cast<std::size_t>(y / 2);
        std::uint8_t* v = V + chroma_width * static_cast<std::size_t>(y / 2);
        if (y == 0 || y == h - 2) pair_plain(top, bottom, y_top, y_top + w, u, v, 0, w, true);
        else pair_avx2(top, bottom, y_top, y_top + w, u, v, w);
    }
#else
    (void)out;
#endif
}

}  // namespace qm
