// Line boil: colour edge map, displacement variations, edge-weighted warp.
#pragma once

#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace qm {

// How displacement passes from region to region: the stretch of the region
// grid and its finish. Request names "noise", "sine", "triangle", "saw",
// "square"; any other name selects noise.
enum class BlendType { noise, sine, triangle, saw, square };

using DisplacementPair = std::pair<cv::Mat, cv::Mat>;  // (dx, dy), CV_32FC1
using BoilMaps = std::vector<DisplacementPair>;

// Edge weight map of an 8-bit BGR frame: CV_32FC1, values in [0, 1].
cv::Mat detect_color_edges(const cv::Mat& frame, double sensitivity);

// The list of num_variations (dx, dy) pairs of h rows by w columns.
BoilMaps generate_varied_displacements(int h, int w, int region_size, int max_shift,
                                       double randomness, int num_variations,
                                       double chunkiness = 0.7,
                                       BlendType blend_type = BlendType::noise, int seed = 0);

// generate_varied_displacements(...)[index] for the same arguments, made
// without building the other variations (their draws are skipped). Throws
// std::out_of_range unless 0 <= index < num_variations.
DisplacementPair generate_displacement_variation(int h, int w, int region_size, int max_shift,
                                                 double randomness, int num_variations,
                                                 double chunkiness, BlendType blend_type,
                                                 int seed, int index);

// Warps the frame by (dx, dy) weighted by the edge map; returns a new frame.
cv::Mat apply_boil(const cv::Mat& frame, const cv::Mat& dx, const cv::Mat& dy,
                   const cv::Mat& edge_weight_map, double edge_blend);

// apply_boil(frame, dx, dy, detect_color_edges(frame, sensitivity), edge_blend)
// in one pass over the frame, without a whole-frame edge map; the same pixels
// and the same failures as the two calls.
cv::Mat boil_frame(const cv::Mat& frame, const cv::Mat& dx, const cv::Mat& dy,
                   double sensitivity, double edge_blend);

}  // namespace qm
