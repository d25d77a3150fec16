// The 8-bit Lab of BGR pixels, the same bytes as OpenCV's conversion
// (cv::cvtColor with COLOR_BGR2Lab on an 8-bit image: L stretched to 0 to
// 255, a and b offset by 128), written as three planes.
//
// OpenCV's 8-bit conversion is a composition of small tables and integer
// arithmetic: each channel through a gamma table, a fixed-point matrix to
// X, Y and Z, each through a cube-root table, and L, a, b from those. This
// file builds the same tables with OpenCV's own software floats and runs the
// same arithmetic eight pixels at a time with gathers from the tables (AVX2),
// about twice as fast as OpenCV's pixel-by-pixel loop, or 64 at a time with
// the gamma table in byte permutes (AVX-512 with VBMI), faster again. Before
// the first use the result is compared with OpenCV's on a sample of colours;
// where they differ (another OpenCV whose conversion has changed), or where
// the processor lacks AVX2, the conversion goes through OpenCV instead.
#pragma once

#include <opencv2/core.hpp>

namespace qm {

// Converts an 8-bit, 3-channel BGR image (any rows of a frame) into the
// planes l, a and b: single-channel 8-bit images of its size, (re)allocated
// as needed. Through OpenCV the whole image is converted at once and split.
void bgr_to_lab_planes(const cv::Mat& bgr, cv::Mat& l, cv::Mat& a, cv::Mat& b);

// Whether bgr_to_lab_planes runs on its own tables rather than through
// OpenCV on this machine.
bool lab_runs_own_tables();

}  // namespace qm
