#include "effects/chromatic_aberration.h"

namespace qm {

cv::Mat apply_chromatic_aberration(const cv::Mat& frame, int, int, int, int) { return frame; }

}  // namespace qm
