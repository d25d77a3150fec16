#include "effects/chromatic_aberration.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include "effects/bands.h"
#include "effects/integer_math.h"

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

// Moves the blue, green and red planes sideways by their offsets. Every
// output row is a gather from the same input row. Where all three sources
// lie inside the row (the middle), sixteen pixels are moved at a time;
// elsewhere a table of mirrored byte positions is used.
cv::Mat shift_planes(const cv::Mat& frame, int b_offset, int g_offset, int r_offset) {
    const int h = frame.rows;
    const int w = frame.cols;
    const int offsets[3] = {b_offset, g_offset, r_offset};
    std::vector<int> src(static_cast<std::size_t>(w) * 3);
    for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c)
            src[3 * x + c] = 3 * mirrored_column(static_cast<long long>(x) - offsets[c], w) + c;

    // Output columns [mid0, mid1) read columns x - offset inside [0, w) for
    // all three planes.
    const long long lo =
        std::max({0LL, (long long)b_offset, (long long)g_offset, (long long)r_offset});
    const long long hi =
        w + std::min({0LL, (long long)b_offset, (long long)g_offset, (long long)r_offset});
    const int mid0 = static_cast<int>(std::min<long long>(lo, w));
    const int mid1 = static_cast<int>(std::max<long long>(hi, mid0));

    cv::Mat out(h, w, CV_8UC3);
    for_each_band(h, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            const uchar* in = frame.ptr<uchar>(y);
            uchar* dst = out.ptr<uchar>(y);
            for (int i = 0; i < 3 * mid0; ++i) dst[i] = in[src[i]];
            int x = mid0;
#if CV_SIMD128
            for (; x + 16 <= mid1; x += 16) {
                cv::v_uint8x16 b, g, r, unused0, unused1;
                cv::v_load_deinterleave(in + 3 * (x - b_offset), b, unused0, unused1);
                cv::v_load_deinterleave(in + 3 * (x - g_offset), unused0, g, unused1);
                cv::v_load_deinterleave(in + 3 * (x - r_offset), unused0, unused1, r);
                cv::v_store_interleave(dst + 3 * x, b, g, r);
            }
#endif
            for (int i = 3 * x; i < 3 * w; ++i) dst[i] = in[src[i]];
        }
    });
    return out;
}

// Gaussian blur, k by k, sigma from k, default border, of all three planes
// (one three-channel blur treats each channel by itself). The rows are split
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
                                   int blur_amount) {
    if (r_offset == 0 && g_offset == 0 && b_offset == 0 && blur_amount == 0) return frame;
    if (frame.empty()) return frame.clone();
    if (frame.type() != CV_8UC3)
        throw std::invalid_argument("chromatic aberration needs an 8-bit, 3-channel frame");

    const long long k = blur_amount > 0 ? static_cast<long long>(blur_amount) * 2 + 1 : 0;
    if (k > MAX_BLUR_KERNEL)
        throw std::invalid_argument("ca_blur gives a blur kernel larger than " +
                                    std::to_string(MAX_BLUR_KERNEL));

    const bool moves = r_offset != 0 || g_offset != 0 || b_offset != 0;
    const cv::Mat shifted = moves ? shift_planes(frame, b_offset, g_offset, r_offset) : frame;
    if (k == 0) return moves ? shifted : frame.clone();
    return blur_planes(shifted, static_cast<int>(k));
}

}  // namespace qm
