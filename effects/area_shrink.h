// Shrinking an image by averaging the areas its pixels cover.
#pragma once

#include <opencv2/core.hpp>

namespace qm {

// cv::resize(src, dst, size, 0, 0, cv::INTER_AREA), the same bytes for every
// input. An 8-bit, 3-channel image shrunk by one whole factor of 3 to 16 on
// both sides (a 4K frame shown in a 960 x 540 box) is averaged here, row
// bands at once: OpenCV takes its generic path for those, one output value
// at a time with a table of offsets, several times slower.
cv::Mat shrink_by_area(const cv::Mat& src, cv::Size size);

}  // namespace qm
