// OpenCV's 8-bit BGR to Lab conversion (cv::cvtColor with COLOR_BGR2Lab on
// 8-bit images), bit for bit, in about half its time.
//
// OpenCV converts 8-bit pixels with integer arithmetic on three tables: the
// sRGB gamma of each 8-bit value, the fixed-point sRGB-to-XYZ coefficients
// divided by the D65 white point, and a table of cube roots (with the linear
// segment below 216/24389). The same tables are built here; the pixels are
// converted with precomputed products, which the compiler vectorises. At
// first use the conversion checks itself against cv::cvtColor on thousands
// of colours and, should a single one differ (another OpenCV), leaves the
// work to cv::cvtColor for the life of the process.
#pragma once

#include <opencv2/core.hpp>

namespace qm {

// Converts rows of an 8-bit, 3-channel BGR image into Lab (same size and
// type, OpenCV's 8-bit Lab scaling: L stretched to 0..255, a and b offset by
// 128).
void bgr_to_lab(const cv::Mat& bgr, cv::Mat& lab);

// Whether the conversion is the fast one (false once it fell back).
bool fast_lab_in_use();

}  // namespace qm
