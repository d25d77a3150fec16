// Real decoded frames for the effect tests: clips made with ffmpeg's test
// sources, decoded with OpenCV as the service decodes them.
#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "tests/support/media.h"

namespace qm::test {

// The first `count` decoded frames of a clip made from `spec` (made once
// per clip description and program run).
std::vector<cv::Mat> clip_frames(const ClipSpec& spec, int count);

}  // namespace qm::test
