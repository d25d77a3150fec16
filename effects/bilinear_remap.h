// Bilinear remapping of opaque frames: the line boil's warp, the same bytes
// as cv::remap with INTER_LINEAR and BORDER_REFLECT on float maps.
//
// cv::remap turns each block of float positions into fixed point (x * 32
// rounded to nearest, ties to even, the integer part saturated to 16 bits)
// and weighs the four neighbours by products of (32 - f) and f scaled to sum
// to 2^15, a neighbour outside the frame mirrored with the border pixel
// repeated. This file computes those sums, (s + 2^14) >> 15, in 16-bit
// multiply-adds (the products without their common factor 32, which leaves
// the rounded quotient as it is), the neighbour pairs of eight pixels fetched
// by 64-bit gathers (AVX2; sixteen a step on AVX-512 with byte permutes). Before the first use the result is compared with
// cv::remap's on a sample of frames and positions; where they differ
// (another OpenCV), or where the processor lacks AVX2, cv::remap does the
// work.
#pragma once

#include <opencv2/core.hpp>

namespace qm {

// src: CV_8UC3 or CV_8UC4 (the channels in any order; a fourth channel is
// interpolated as the others). map_x, map_y: CV_32FC1 of dst's size, the
// positions in src. dst: src's type and the maps' size, (re)allocated as
// needed; it must not overlap src.
void remap_bilinear_reflect(const cv::Mat& src, const cv::Mat& map_x, const cv::Mat& map_y,
                            cv::Mat& dst);

// Whether remap_bilinear_reflect runs its own loops rather than cv::remap on
// this machine.
bool bilinear_remap_runs_own_loops();

}  // namespace qm
