// Noise overlay: animated colourless noise fields and their overlay.
#pragma once

#include <optional>
#include <string>

#include <opencv2/core.hpp>

namespace qm {

// The noise field of one frame (CV_32FC1, 8-bit intensity units), or none.
std::optional<cv::Mat> generate_noise_frame(int h, int w, const std::string& noise_type,
                                            double intensity, double scale, double density,
                                            int frame_idx, double speed);

// Adds the field to all three channels; returns the given frame itself when
// there is no field.
cv::Mat apply_noise_overlay(const cv::Mat& frame, const std::optional<cv::Mat>& noise);

}  // namespace qm
