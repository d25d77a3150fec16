// Chromatic aberration: sideways shifts of the colour planes and a blur.
#pragma once

#include <opencv2/core.hpp>

namespace qm {

// Returns the given frame itself when all four settings are 0.
cv::Mat apply_chromatic_aberration(const cv::Mat& frame, int r_offset, int g_offset,
                                   int b_offset, int blur_amount);

}  // namespace qm
