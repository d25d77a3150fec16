// Chromatic aberration: sideways shifts of the colour planes and a blur.
#pragma once

#include <opencv2/core.hpp>

#include "effects/alpha.h"

namespace qm {

// Returns the given frame itself when all four settings are 0. On a frame
// with alpha each colour channel carries its alpha with it: the result's
// alpha is the largest of the three shifted (and blurred) alphas, and each
// result channel, premultiplied by that alpha, is the channel shifted (and
// blurred) premultiplied by its own. `order` says which channel is red.
cv::Mat apply_chromatic_aberration(const cv::Mat& frame, int r_offset, int g_offset,
                                   int b_offset, int blur_amount,
                                   ColourOrder order = ColourOrder::bgr);

}  // namespace qm
