#include "effects/area_shrink.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "effects/bands.h"

namespace qm {
namespace {

// Output rows [y0, y1) of the k x k averages of an 8-bit, 3-channel image.
// Each value is OpenCV's: the integer sum of its k x k source values times
// the float 1 / (k k), rounded to the nearest integer, halves to even.
void shrink_rows(const cv::Mat& src, int k, int y0, int y1, cv::Mat& dst) {
    const int n = src.cols * 3;
    const int out_width = dst.cols;
    const float scale = 1.f / static_cast<float>(k * k);
    // Column sums of k rows, then the sums of k columns' sums of the same
    // channel from every position; at most 16 x 16 x 255, within 16 bits.
    std::vector<std::uint16_t> column_buf(static_cast<std::size_t>(n)),
        block_buf(static_cast<std::size_t>(n));
    std::uint16_t* columns = column_buf.data();
    std::uint16_t* blocks = block_buf.data();
    const int starts = n - 3 * (k - 1);  // positions with k pixels from there on
    for (int y = y0; y < y1; ++y) {
        const uchar* first = src.ptr<uchar>(y * k);
        for (int j = 0; j < n; ++j) columns[j] = first[j];
        for (int r = 1; r < k; ++r) {
            const uchar* row = src.ptr<uchar>(y * k + r);
            for (int j = 0; j < n; ++j) columns[j] = static_cast<std::uint16_t>(columns[j] + row[j]);
        }
        for (int j = 0; j < starts; ++j) blocks[j] = columns[j];
        for (int i = 1; i < k; ++i) {
            const std::uint16_t* shifted = columns + 3 * i;
            for (int j = 0; j < starts; ++j) blocks[j] = static_cast<std::uint16_t>(blocks[j] + shifted[j]);
        }
        uchar* out = dst.ptr<uchar>(y);
        for (int x = 0; x < out_width; ++x) {
            const std::uint16_t* block = blocks + 3 * k * x;
            for (int ch = 0; ch < 3; ++ch)
                out[3 * x + ch] =
                    static_cast<uchar>(std::nearbyint(static_cast<float>(block[ch]) * scale));
        }
    }
}

}  // namespace

cv::Mat shrink_by_area(const cv::Mat& src, cv::Size size) {
    const int k = size.width > 0 ? src.cols / size.width : 0;
    const bool whole_factor = src.type() == CV_8UC3 && k >= 3 && k <= 16 &&
                              size.width * k == src.cols && size.height * k == src.rows;
    cv::Mat dst;
    if (!whole_factor) {
        cv::resize(src, dst, size, 0, 0, cv::INTER_AREA);
        return dst;
    }
    dst.create(size, CV_8UC3);
    for_each_band(size.height, [&](int y0, int y1) { shrink_rows(src, k, y0, y1, dst); });
    return dst;
}

}  // namespace qm
