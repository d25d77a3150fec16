// Bilinear remapping of a frame with alpha, premultiplied: the line boil's
// warp of four-channel frames that are not opaque everywhere.
//
// It samples where cv::remap with INTER_LINEAR and BORDER_REFLECT samples,
// with its weights: each position in fixed point with 5 fractional bits
// (x * 32 rounded to nearest, ties to even), the integer part saturated to
// 16 bits, the four neighbours weighted by products of (32 - f) and f that
// sum to 2^15, a neighbour outside the frame mirrored with the border pixel
// repeated.
//
// The alpha of a result pixel is the weighted sum of the four alphas,
// rounded as cv::remap rounds: the remap of the alpha plane alone. Its
// colour is the weighted sum of the colours times their alphas divided by
// the weighted sum of the alphas (in float, rounded to nearest), so colour
// under alpha 0 has no weight. Where the four alphas are equal this
// quotient is the weighted sum of the colours themselves, which is computed
// as cv::remap computes it: opaque neighbourhoods give cv::remap's colours
// to the bit. Where the result's alpha is 0 its colour is 0.
#pragma once

#include <opencv2/core.hpp>

namespace qm {

// src: CV_8UC4, any order of the three colours, alpha last. map_x, map_y:
// CV_32FC1 of dst's size, the positions in src. dst: CV_8UC4, allocated.
void remap_premultiplied(const cv::Mat& src, const cv::Mat& map_x, const cv::Mat& map_y,
                         cv::Mat& dst);

}  // namespace qm
