// Frames with and without alpha.
//
// A frame is an 8-bit image of three channels, blue, green, red (CV_8UC3), or
// of four, the fourth an 8-bit straight (unassociated) alpha: 0 transparent,
// 255 opaque, the colour not multiplied by it (CV_8UC4, blue, green, red,
// alpha). Every stage and the chain take either and return the channel count
// they were given. A frame without alpha, or one whose alpha is 255
// everywhere, gives the same colours either way, to the last bit, and an
// opaque result. Colour that lies under alpha 0 is invisible and never
// influences a result; where a result's alpha is 0 its colour is 0.
//
// Hosts that hand over red, green, blue, alpha (the frei0r plugin) need not
// reorder their frames: the stages that tell red from blue (the edge map's
// Lab conversion, the per-channel offsets of the chromatic aberration) take
// the order of the first three channels.
#pragma once

#include <opencv2/core.hpp>

namespace qm {

// The order of a frame's first three channels.
enum class ColourOrder { bgr, rgb };

// Whether the frame carries alpha: four channels.
bool has_alpha(const cv::Mat& frame);

// Whether every pixel is opaque: no alpha, or alpha 255 everywhere.
bool is_opaque(const cv::Mat& frame);

// The picture of a frame with alpha (CV_8UC4) as seen over black: each
// colour times its alpha / 255, rounded to nearest, as blue, green, red
// (CV_8UC3) whatever the frame's order, and the alpha plane (CV_8UC1).
// Colour under alpha 0 becomes black. Any rows of a frame will do.
void colour_over_black(const cv::Mat& frame, ColourOrder order, cv::Mat& bgr, cv::Mat& alpha);

// The frame resized by cv::resize with `interpolation`. Without alpha, or
// opaque everywhere, the same bytes as cv::resize. With alpha, the colour is
// resized premultiplied by alpha and divided by the resized alpha, so colour
// hidden under alpha 0 never bleeds into the edges of what shows (a straight
// resize darkens or tints every edge by it); where the result's alpha is 0
// its colour is 0.
cv::Mat resize_frame(const cv::Mat& frame, cv::Size size, int interpolation);

// Throws std::invalid_argument (naming `what`) unless the frame is a
// non-empty 8-bit frame of three or four channels.
void check_frame(const cv::Mat& frame, const char* what);

}  // namespace qm
