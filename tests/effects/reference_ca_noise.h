// Plain, slow reference versions of the chromatic aberration and noise
// stages, written step by step with whole-image OpenCV calls. The production
// stages are checked against these bit for bit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

namespace qm::test {

// Returns the given frame itself when all four settings are 0.
cv::Mat reference_chromatic_aberration(const cv::Mat& frame, int r, int g, int b, int blur);

// The frame seed: (frame_idx * speed) * 1000 in double, truncated toward zero,
// reduced modulo 2^31 to a non-negative value (0 for a product that is not a
// finite number).
std::uint32_t reference_frame_seed(int frame_idx, double speed);

// The noise field of one frame, or none.
std::optional<cv::Mat> reference_noise_frame(int h, int w, const std::string& type,
                                             double intensity, double scale, double density,
                                             int frame_idx, double speed);

// The frame with the field added to all three channels; the given frame
// itself when there is no field.
cv::Mat reference_noise_overlay(const cv::Mat& frame, const std::optional<cv::Mat>& noise);

}  // namespace qm::test
