#include "effects/chromatic_aberration.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "effects/bands.h"
#include "effects/integer_math.h"
#include "effects/vector_clones.h"

namespace qm {
namespace {

// Largest blur kernel accepted (ca_blur 2047); far larger ones would take
// minutes per frame or fail to allocate.
constexpr long long MAX_BLUR_KERNEL = 4095;

// The column of a plane that output column x shows after the plane moved by
// offset columns: x - offset, mirrored at the borders with the border column
// repeated (fedcba|abcdef|fedcba), the mirror image repeating outwards. For
// whole-pixel shifts this is what an affine warp with BORDER_REFLECT samples,
// without its 16-bit coordinate limit.
int mirrored_column(long long p, int w) {
    const long long period = 2LL * w;
    const long long m = floor_mod(p, period);
    return static_cast<int>(m < w ? m : period - 1 - m);
}

// Moves the first three channels of a frame of cn channels sideways by
// their offsets (for cn 4 the fourth, opaque alpha goes as the first
// channel's). Every output row is a gather from the same input row. Where
// all three sources lie inside the row (the middle), sixteen pixels are
// moved at a time; elsewhere a table of mirrored byte positions is used.
template <int cn>
cv::Mat shift_planes(const cv::Mat& frame, int b_offset, int g_offset, int r_offset) {
    const int h = frame.rows;
    const int w = frame.cols;
    const int offsets[4] = {b_offset, g_offset, r_offset, b_offset};
    std::vector<int> src(static_cast<std::size_t>(w) * cn);
    for (int x = 0; x < w; ++x)
        for (int c = 0; c < cn; ++c)
            src[cn * x + c] = cn * mirrored_column(static_cast<long long>(x) - offsets[c], w) + c;

    // Output columns [mid0, mid1) read columns x - offset inside [0, w) for
    // all three planes.
    const long long lo =
        std::max({0LL, (long long)b_offset, (long long)g_offset, (long long)r_offset});
    const long long hi =
        w + std::min({0LL, (long long)b_offset, (long long)g_offset, (long long)r_offset});
    const int mid0 = static_cast<int>(std::min<long long>(lo, w));
    const int mid1 = static_cast<int>(std::max<long long>(hi, mid0));

    cv::Mat out(h, w, CV_8UC(cn));
    for_each_band(h, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const uchar* in = frame.ptr<uchar>(y);
            uchar* dst = out.ptr<uchar>(y);
            for (int i = 0; i < cn * mid0; ++i) dst[i] = in[src[i]];
            int x = mid0;
#if CV_SIMD128
            for (; x + 16 <= mid1; x += 16) {
                cv::v_uint8x16 b, g, r, a, unused0, unused1, unused2;
                if constexpr (cn == 3) {
                    cv::v_load_deinterleave(in + 3 * (x - b_offset), b, unused0, unused1);
                    cv::v_load_deinterleave(in + 3 * (x - g_offset), unused0, g, unused1);
                    cv::v_load_deinterleave(in + 3 * (x - r_offset), unused0, unused1, r);
                    cv::v_store_interleave(dst + 3 * x, b, g, r);
                } else {
                    cv::v_load_deinterleave(in + 4 * (x - b_offset), b, unused0, unused1, a);
                    cv::v_load_deinterleave(in + 4 * (x - g_offset), unused0, g, unused1, unused2);
                    cv::v_load_deinterleave(in + 4 * (x - r_offset), unused0, unused1, r, unused2);
                    cv::v_store_interleave(dst + 4 * x, b, g, r, a);
                }
            }
#endif
            for (int i = cn * x; i < cn * w; ++i) dst[i] = in[src[i]];
        }
    });
    return out;
}

// Exact division of small numbers by a divisor 1 to 510: n * m >> 32 with
// m = ceil(2^32 / d) is floor(n / d) for every n below 2^17.
struct Reciprocals {
    std::uint64_t m[511];
    Reciprocals() {
        m[0] = 0;
        for (std::uint64_t d = 1; d < 511; ++d) m[d] = ((std::uint64_t{1} << 32) + d - 1) / d;
    }
    std::uint32_t divide(std::uint32_t n, std::uint32_t d) const {
        return static_cast<std::uint32_t>((n * m[d]) >> 32);
    }
};

const Reciprocals& reciprocals() {
    static const Reciprocals table;
    return table;
}

// The straight colour of a channel whose premultiplied value is p (colour
// times alpha, 0 to 255 * 255) under the result's alpha a: p / a rounded to
// nearest, at most 255; 0 where a is 0.
inline uchar unpremultiply(std::uint32_t p, std::uint32_t a, const Reciprocals& r) {
    if (a == 0) return 0;
    const std::uint32_t v = r.divide(2 * p + a, 2 * a);
    return static_cast<uchar>(v < 255 ? v : 255);
}

// The shift of a frame with alpha (four channels, blue, green, red, alpha)
// that is not opaque everywhere. Each colour channel moves with its own
// copy of the alpha; the result's alpha is the largest of the three moved
// alphas and each colour its moved colour times its moved alpha, divided by
// the result's alpha.
cv::Mat shift_planes_with_alpha(const cv::Mat& frame, int b_offset, int g_offset, int r_offset) {
    const int h = frame.rows;
    const int w = frame.cols;
    const int offsets[3] = {b_offset, g_offset, r_offset};
    std::vector<int> src(static_cast<std::size_t>(w) * 3);
    for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c)
            src[3 * x + c] = 4 * mirrored_column(static_cast<long long>(x) - offsets[c], w);
    const Reciprocals& r = reciprocals();
    cv::Mat out(h, w, CV_8UC4);
    for_each_band(h, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const uchar* in = frame.ptr<uchar>(y);
            uchar* dst = out.ptr<uchar>(y);
            for (int x = 0; x < w; ++x, dst += 4) {
                const uchar* pb = in + src[3 * x];
                const uchar* pg = in + src[3 * x + 1];
                const uchar* pr = in + src[3 * x + 2];
                const std::uint32_t a = std::max({pb[3], pg[3], pr[3]});
                dst[0] = unpremultiply(std::uint32_t{pb[0]} * pb[3], a, r);
                dst[1] = unpremultiply(std::uint32_t{pg[1]} * pg[3], a, r);
                dst[2] = unpremultiply(std::uint32_t{pr[2]} * pr[3], a, r);
                dst[3] = static_cast<uchar>(a);
            }
        }
    });
    return out;
}

// The planes that a frame with alpha blurs: each colour channel moved and
// premultiplied by its moved alpha (16 bits: colour times alpha), and the
// three moved alphas (8 bits), blue, green, red in both.
void shifted_premultiplied_planes(const cv::Mat& frame, int b_offset, int g_offset, int r_offset,
                                  cv::Mat& premultiplied, cv::Mat& alphas) {
    const int h = frame.rows;
    const int w = frame.cols;
    const int offsets[3] = {b_offset, g_offset, r_offset};
    std::vector<int> src(static_cast<std::size_t>(w) * 3);
    for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c)
            src[3 * x + c] = 4 * mirrored_column(static_cast<long long>(x) - offsets[c], w);
    // Output columns [mid0, mid1) read columns x - offset inside [0, w) for
    // all three planes: there sixteen pixels go at a time.
    const long long lo =
        std::max({0LL, (long long)b_offset, (long long)g_offset, (long long)r_offset});
    const long long hi =
        w + std::min({0LL, (long long)b_offset, (long long)g_offset, (long long)r_offset});
    const int mid0 = static_cast<int>(std::min<long long>(lo, w));
    const int mid1 = static_cast<int>(std::max<long long>(hi, mid0));
    premultiplied.create(h, w, CV_16UC3);
    alphas.create(h, w, CV_8UC3);
    for_each_band(h, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const uchar* in = frame.ptr<uchar>(y);
            std::uint16_t* p = premultiplied.ptr<std::uint16_t>(y);
            uchar* a = alphas.ptr<uchar>(y);
            auto one_by_one = [&](int from, int to) {
                for (int x = from; x < to; ++x)
                    for (int c = 0; c < 3; ++c) {
                        const uchar* px = in + src[static_cast<std::size_t>(3 * x + c)];
                        p[3 * x + c] = static_cast<std::uint16_t>(px[c] * px[3]);
                        a[3 * x + c] = px[3];
                    }
            };
            one_by_one(0, mid0);
            int x = mid0;
#if CV_SIMD128
            for (; x + 16 <= mid1; x += 16) {
                cv::v_uint8x16 b, g, r, ab, ag, ar, unused0, unused1;
                cv::v_load_deinterleave(in + 4 * (x - b_offset), b, unused0, unused1, ab);
                cv::v_load_deinterleave(in + 4 * (x - g_offset), unused0, g, unused1, ag);
                cv::v_load_deinterleave(in + 4 * (x - r_offset), unused0, unused1, r, ar);
                cv::v_uint16x8 b0, b1, g0, g1, r0, r1;
                cv::v_mul_expand(b, ab, b0, b1);
                cv::v_mul_expand(g, ag, g0, g1);
                cv::v_mul_expand(r, ar, r0, r1);
                cv::v_store_interleave(p + 3 * x, b0, g0, r0);
                cv::v_store_interleave(p + 3 * x + 24, b1, g1, r1);
                cv::v_store_interleave(a + 3 * x, ab, ag, ar);
            }
#endif
            one_by_one(x, w);
        }
    });
}

// One row of the blurred aberration of a frame with alpha: the result's
// alpha the largest of the three blurred alphas, each colour its blurred
// premultiplied value divided by that alpha (in float, rounded to nearest),
// 0 where the alpha is 0.
QM_VECTOR_CLONES
void unpremultiply_row(const std::uint16_t* premultiplied, const uchar* alphas, uchar* dst, int w) {
    for (int x = 0; x < w; ++x) {
        const int alpha = std::max({alphas[3 * x], alphas[3 * x + 1], alphas[3 * x + 2]});
        const float divisor = static_cast<float>(std::max(alpha, 1));
        for (int c = 0; c < 3; ++c) {
            const float q = static_cast<float>(premultiplied[3 * x + c]) / divisor + 0.5f;
            const int v = std::min(static_cast<int>(q), 255);
            dst[4 * x + c] = static_cast<uchar>(alpha == 0 ? 0 : v);
        }
        dst[4 * x + 3] = static_cast<uchar>(alpha);
    }
}

// Gaussian blur, k by k, sigma from k, default border, of every plane (one
// blur of several channels treats each channel by itself). The rows are split
// into bands; each band is blurred as an image of its own made of its rows
// and the k / 2 rows around it, so that every kept row sees real neighbours
// and the frame's own edges, exactly as in one blur of the whole frame.
cv::Mat blur_planes(const cv::Mat& shifted, int k) {
    cv::Mat out(shifted.size(), shifted.type());
    const int reach = k / 2;
    for_each_band(shifted.rows, [&](int y0, int y1) {
        const int a = std::max(0, y0 - reach);
        const int b = static_cast<int>(std::min<long long>(shifted.rows, (long long)y1 + reach));
        // A plain header over the rows, not a window into the frame, so
        // that the blur treats its first and last rows as image edges.
        const cv::Mat piece(b - a, shifted.cols, shifted.type(),
                            const_cast<uchar*>(shifted.ptr<uchar>(a)), shifted.step);
        cv::Mat blurred;
        cv::GaussianBlur(piece, blurred, cv::Size(k, k), 0);
        blurred.rowRange(y0 - a, y1 - a).copyTo(out.rowRange(y0, y1));
    });
    return out;
}

}  // namespace

cv::Mat apply_chromatic_aberration(const cv::Mat& frame, int r_offset, int g_offset, int b_offset,
                                   int blur_amount, ColourOrder order) {
    if (r_offset == 0 && g_offset == 0 && b_offset == 0 && blur_amount == 0) return frame;
    if (frame.empty()) return frame.clone();
    if (frame.type() != CV_8UC3 && frame.type() != CV_8UC4)
        throw std::invalid_argument("chromatic aberration needs an 8-bit frame of 3 or 4 channels");
    // The planes in memory order: the first channel is blue, or red.
    if (order == ColourOrder::rgb) std::swap(r_offset, b_offset);

    const long long k = blur_amount > 0 ? static_cast<long long>(blur_amount) * 2 + 1 : 0;
    if (k > MAX_BLUR_KERNEL)
        throw std::invalid_argument("ca_blur gives a blur kernel larger than " +
                                    std::to_string(MAX_BLUR_KERNEL));

    const bool moves = r_offset != 0 || g_offset != 0 || b_offset != 0;
    if (frame.channels() == 4 && !is_opaque(frame)) {
        if (k == 0) return shift_planes_with_alpha(frame, b_offset, g_offset, r_offset);
        cv::Mat premultiplied, alphas;
        shifted_premultiplied_planes(frame, b_offset, g_offset, r_offset, premultiplied, alphas);
        const cv::Mat p = blur_planes(premultiplied, static_cast<int>(k));
        const cv::Mat a = blur_planes(alphas, static_cast<int>(k));
        cv::Mat out(frame.size(), CV_8UC4);
        for_each_band(frame.rows, [&](int y0, int y1) {
            for (int y = y0; y < y1; ++y) {
                const std::uint16_t* pp = p.ptr<std::uint16_t>(y);
                const uchar* ap = a.ptr<uchar>(y);
                uchar* dst = out.ptr<uchar>(y);
                unpremultiply_row(pp, ap, dst, frame.cols);
            }
        });
        return out;
    }
    const auto shift = frame.channels() == 3 ? shift_planes<3> : shift_planes<4>;
    const cv::Mat shifted = moves ? shift(frame, b_offset, g_offset, r_offset) : frame;
    if (k == 0) return moves ? shifted : frame.clone();
    return blur_planes(shifted, static_cast<int>(k));
}

}  // namespace qm
