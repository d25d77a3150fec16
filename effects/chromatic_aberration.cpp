#include "effects/chromatic_aberration.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "effects/bands.h"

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
    long long m = p % period;
    if (m < 0) m += period;
    return static_cast<int>(m < w ? m : period - 1 - m);
}

}  // namespace

cv::Mat apply_chromatic_aberration(const cv::Mat& frame, int r_offset, int g_offset,
                                   int b_offset, int blur_amount) {
    if (r_offset == 0 && g_offset == 0 && b_offset == 0 && blur_amount == 0) return frame;
    if (frame.empty()) return frame.clone();
    if (frame.type() != CV_8UC3)
        throw std::invalid_argument("chromatic aberration needs an 8-bit, 3-channel frame");

    const int h = frame.rows;
    const int w = frame.cols;
    cv::Mat shifted;
    if (r_offset == 0 && g_offset == 0 && b_offset == 0) {
        shifted = frame.clone();
    } else {
        // Every plane moves sideways only, so each output row is a gather
        // from the same input row: byte src[i] of the row becomes byte i.
        const int offsets[3] = {b_offset, g_offset, r_offset};  // blue, green, red
        std::vector<int> src(static_cast<std::size_t>(w) * 3);
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                src[3 * x + c] = 3 * mirrored_column(static_cast<long long>(x) - offsets[c], w) + c;

        shifted.create(h, w, CV_8UC3);
        for_each_band(h, [&](int y0, int y1) {
            for (int y = y0; y < y1; ++y) {
                const uchar* in = frame.ptr<uchar>(y);
                uchar* out = shifted.ptr<uchar>(y);
                for (int i = 0; i < 3 * w; ++i) out[i] = in[src[i]];
            }
        });
    }

    if (blur_amount <= 0) return shifted;
    const long long k = static_cast<long long>(blur_amount) * 2 + 1;
    if (k > MAX_BLUR_KERNEL)
        throw std::invalid_argument("ca_blur gives a blur kernel larger than " +
                                    std::to_string(MAX_BLUR_KERNEL));
    // One blur of the three-channel frame treats each channel by itself,
    // exactly as blurring the three planes one by one.
    cv::Mat blurred;
    cv::GaussianBlur(shifted, blurred, cv::Size(static_cast<int>(k), static_cast<int>(k)), 0);
    return blurred;
}

}  // namespace qm
