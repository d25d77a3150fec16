// Frames with alpha made opaque for the formats that cannot hold alpha.
#pragma once

#include <optional>
#include <string_view>

#include <opencv2/core.hpp>

namespace qm {

// The colour a render's frames with alpha are laid over where the format
// holds no alpha (MP4): `background`, "#rrggbb", black by default.
inline constexpr std::string_view DEFAULT_BACKGROUND = "#000000";

// The BGR colour of "#rrggbb" (either case); nothing for any other text.
std::optional<cv::Vec3b> parse_background(std::string_view text);

// The frame (BGRA, straight alpha) composited over the colour: each channel
// (colour * alpha + background * (255 - alpha)) / 255, rounded to nearest.
// A frame without alpha is returned as it is.
cv::Mat flatten_over(const cv::Mat& frame, const cv::Vec3b& background);

}  // namespace qm
