/*
 * Tests frames for transparency, splits a four-channel frame into colour over black plus an alpha
 * plane, and resizes frames with colour weighted by alpha. The split runs row by row, in AVX2
 * where the processor has it and in a plain loop elsewhere; both round alike, so the bytes do not
 * depend on the path. Resizing first asks whether the frame is opaque, a test spread over row
 * bands that share one atomic flag, and takes the costlier float route only when some pixel is
 * not.
 */
#include "effects/alpha.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "effects/bands.h"

#include <opencv2/imgproc.hpp>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
// The target attribute compiles single functions for AVX2 while the rest of the file keeps the
// baseline instruction set, so the choice can wait until run time.
#define QM_ALPHA_AVX2 1
#else
#define QM_ALPHA_AVX2 0
#endif

namespace qm {

// Looks at the channel count alone; the depth is tested by check_frame().
bool has_alpha(const cv::Mat& frame) { return frame.channels() == 4; }

namespace {

// Whether every alpha byte of a row of w pixels is 255: the AND of all
// pixels, as 32-bit words, has its alpha byte set.
bool row_is_opaque(const std::uint8_t* row, int w) {
    // All ones is the neutral start of the AND, so a row of no pixels counts as opaque.
    std::uint32_t all = 0xffffffffu;
    int x = 0;
    for (; x + 8 <= w; x += 8) {
        std::uint32_t p[8];
        std::memcpy(p, row + 4 * x, sizeof p);
        all &= p[0] & p[1] & p[2] & p[3] & p[4] & p[5] & p[6] & p[7];
    }
    for (; x < w; ++x) {
        std::uint32_t p;
        std::memcpy(&p, row + 4 * x, sizeof p);
        all &= p;
    }
    // Copying back to bytes picks the fourth byte in memory, which is alpha whatever the machine's
    // byte order.
    std::uint8_t bytes[4];
    std::memcpy(bytes, &all, sizeof bytes);
    return bytes[3] == 0xff;
}

// c * a / 255 rounded to nearest, for bytes c and a.
inline std::uint8_t premultiply(unsigned c, unsigned a) {
    // Exact without a division: c = 200, a = 128 gives t = 25728, then (25728 + 100) >> 8 = 100,
    // for 100.39. The largest sum, for 255 and 255, is 65407, so the AVX2 version can work in
    // unsigned 16-bit lanes.
    const unsigned t = c * a + 128;
    return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}

// Pixels [x0, n) of a row for colour_over_black.
void premultiplied_colour_plain(const std::uint8_t* in, std::uint8_t* out, std::uint8_t* a,
                                int first, int last, int x0, int n) {
    // `first` and `last` are the offsets of blue and red within an input pixel: 0 and 2 for bgr, 2
    // and 0 for rgb.
    for (int x = x0; x < n; ++x) {
        const unsigned opacity = in[4 * x + 3];
        out[3 * x + 0] = premultiply(in[4 * x + first], opacity);
        out[3 * x + 1] = premultiply(in[4 * x + 1], opacity);
        out[3 * x + 2] = premultiply(in[4 * x + last], opacity);
        a[x] = static_cast<std::uint8_t>(opacity);
    }
}

#if QM_ALPHA_AVX2
// Sixteen-bit channels times their pixel's alpha (the fourth word of each
// pixel), divided by 255 and rounded as premultiply() does.
__attribute__((target("avx2"))) inline __m256i times_alpha(__m256i words, __m256i k128) {
    // Each shuffle handles one half of a 128-bit lane, so both are needed. The alpha word gets
    // multiplied by itself too; the caller drops that product.
    const __m256i spread = _mm256_shufflehi_epi16(
        _mm256_shufflelo_epi16(words, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
    const __m256i t = _mm256_add_epi16(_mm256_mullo_epi16(words, spread), k128);
    return _mm256_srli_epi16(_mm256_add_epi16(t, _mm256_srli_epi16(t, 8)), 8);
}

// The same eight pixels a step: 16-bit products, each pixel's alpha spread
// over its four words, the same rounding, then the three colours packed
// and the alphas gathered by byte shuffles.
__attribute__((target("avx2"))) void premultiplied_colour_avx2(const std::uint8_t* in,
                                                               std::uint8_t* out, std::uint8_t* a,
                                                               bool rgb, int n) {
    const __m256i zero = _mm256_setzero_si256(), k128 = _mm256_set1_epi16(128);
    // An index of -1 writes zero, leaving twelve colour bytes and four zeros in each 128-bit lane.
    const __m256i colours =
        rgb ? _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5,
                               4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)
            : _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5,
                               6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i alphas = _mm256_setr_epi8(3, 7, 11, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                            -1, -1, 3, 7, 11, 15, -1, -1, -1, -1, -1, -1, -1, -1,
                                            -1, -1, -1, -1);
    const __m256i two_dwords = _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0);
    // A step writes 28 bytes from out + 3 * x, so at least ten pixels (30 bytes) must remain; nine
    // would give only 27. A row of 16 thus does eight pixels here and eight in the plain loop.
    int x = 0;
    // The stores of each step pass its last pixel by four bytes, which the
    // next step overwrites; the last pixels go one by one.
    for (; x + 10 <= n; x += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 4 * x));
        // Unpacking and packing both stay within 128-bit lanes, so pixels 0-1, 4-5 and 2-3, 6-7
        // come back together as 0-3 and 4-7.
        const __m256i lo = times_alpha(_mm256_unpacklo_epi8(v, zero), k128);
        const __m256i hi = times_alpha(_mm256_unpackhi_epi8(v, zero), k128);
        const __m256i packed = _mm256_shuffle_epi8(_mm256_packus_epi16(lo, hi), colours);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x), _mm256_castsi256_si128(packed));
        // Starts at byte 12 to cover the four zeros of the store before it, so the order of the
        // two matters.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x + 12),
                         _mm256_extracti128_si256(packed, 1));
        // Taken from the untouched input, since the packed alphas have been multiplied.
        const __m256i alpha = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, alphas), two_dwords);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(a + x), _mm256_castsi256_si128(alpha));
    }
    premultiplied_colour_plain(in, out, a, rgb ? 2 : 0, rgb ? 0 : 2, x, n);
}

bool alpha_uses_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2");
    return yes;
}
#endif

}  // namespace

bool is_opaque(const cv::Mat& frame) {
    if (!has_alpha(frame)) return true;
    // The flag only ever goes from true to false, so relaxed order is enough: a band that sees the
    // change late merely scans another row.
    std::atomic<bool> opaque{true};
    for_each_band(frame.rows, [&](int y0, int y1) {
        for (int y = y0; y < y1 && opaque.load(std::memory_order_relaxed); ++y)
            if (!row_is_opaque(frame.ptr<std::uint8_t>(y), frame.cols))
                opaque.store(false, std::memory_order_relaxed);
    });
    return opaque.load();
}

void colour_over_black(const cv::Mat& frame, ColourOrder order, cv::Mat& bgr, cv::Mat& alpha) {
    CV_Assert(frame.type() == CV_8UC4);
    const bool rgb = order == ColourOrder::rgb;
    bgr.create(frame.size(), CV_8UC3);
    alpha.create(frame.size(), CV_8UC1);
    const int w = frame.cols;
    for (int y = 0; y < frame.rows; ++y) {
        const std::uint8_t* in = frame.ptr<std::uint8_t>(y);
        std::uint8_t* out = bgr.ptr<std::uint8_t>(y);
        std::uint8_t* a = alpha.ptr<std::uint8_t>(y);
#if QM_ALPHA_AVX2
        if (alpha_uses_avx2()) {
            premultiplied_colour_avx2(in, out, a, rgb, w);
            continue;
        }
#endif
        premultiplied_colour_plain(in, out, a, rgb ? 2 : 0, rgb ? 0 : 2, 0, w);
    }
}

void check_frame(const cv::Mat& frame, const char* what) {
    if (frame.empty() || (frame.type() != CV_8UC3 && frame.type() != CV_8UC4))
        throw std::invalid_argument(std::string(what) +
                                    " needs a non-empty 8-bit frame of 3 or 4 channels");
}

cv::Mat resize_frame(const cv::Mat& frame, cv::Size size, int interpolation) {
    cv::Mat out;
    // The opacity scan pays for itself by sparing opaque frames the float copy, and keeps their
    // bytes those of a plain cv::resize.
    if (!has_alpha(frame) || is_opaque(frame)) {
        cv::resize(frame, out, size, 0, 0, interpolation);
        return out;
    }
    // Floats keep the fractions that 8-bit premultiplied colour would lose at low alpha.
    cv::Mat premultiplied(frame.size(), CV_32FC4);
    for (int y = 0; y < frame.rows; ++y) {
        const cv::Vec4b* in = frame.ptr<cv::Vec4b>(y);
        cv::Vec4f* p = premultiplied.ptr<cv::Vec4f>(y);
        for (int x = 0; x < frame.cols; ++x) {
            const float a = in[x][3];
            p[x] = {in[x][0] * a / 255.0f, in[x][1] * a / 255.0f, in[x][2] * a / 255.0f, a};
        }
    }
    cv::Mat resized;
    cv::resize(premultiplied, resized, size, 0, 0, interpolation);
    out.create(resized.size(), CV_8UC4);
    for (int y = 0; y < resized.rows; ++y) {
        const cv::Vec4f* r = resized.ptr<cv::Vec4f>(y);
        cv::Vec4b* o = out.ptr<cv::Vec4b>(y);
        for (int x = 0; x < resized.cols; ++x) {
            // Rounds and clamps, as interpolations such as cubic can overshoot below 0 or above
            // 255.
            const uchar a = cv::saturate_cast<uchar>(r[x][3]);
            if (a == 0) {
                o[x] = {0, 0, 0, 0};
                continue;
            }
            // Divides by the unrounded alpha. Colour 200 at alpha 255 averaged evenly with a
            // transparent pixel gives 100 and 127.5; the factor 2 restores 200, where the rounded
            // 128 would give 199. The floor of 0.5 holds the factor to at most 510.
            const float unmultiply = 255.0f / std::max(r[x][3], 0.5f);
            o[x] = {cv::saturate_cast<uchar>(r[x][0] * unmultiply),
                    cv::saturate_cast<uchar>(r[x][1] * unmultiply),
                    cv::saturate_cast<uchar>(r[x][2] * unmultiply), a};
        }
    }
    return out;
}

}  // namespace qm
