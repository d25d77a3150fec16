#include "effects/noise.h"

namespace qm {

std::optional<cv::Mat> generate_noise_frame(int, int, const std::string&, double, double, double,
                                            int, double) {
    return std::nullopt;
}

cv::Mat apply_noise_overlay(const cv::Mat& frame, const std::optional<cv::Mat>&) { return frame; }

}  // namespace qm
