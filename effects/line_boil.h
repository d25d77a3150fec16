// Line boil: colour edge map, displacement variations, edge-weighted warp.
#pragma once

#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "effects/alpha.h"

namespace qm {

// How displacement passes from region to region: the stretch of the region
// grid and its finish. Request names "noise", "sine", "triangle", "saw",
// "square"; any other name selects noise.
enum class BlendType { noise, sine, triangle, saw, square };

using DisplacementPair = std::pair<cv::Mat, cv::Mat>;  // (dx, dy), CV_32FC1
using BoilMaps = std::vector<DisplacementPair>;

// Edge weight map of a frame (three channels, or four with alpha; see
// effects/alpha.h): CV_32FC1, values in [0, 1]. A frame with alpha has the
// edges of its picture as seen over black together with the outline of its
// alpha, so that an opaque shape on a transparent background has edges all
// round and colour hidden under alpha 0 has none.
cv::Mat detect_color_edges(const cv::Mat& frame, double sensitivity,
                           ColourOrder order = ColourOrder::bgr);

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

// Warps the frame by (dx, dy) weighted by the edge map; returns a new frame
// of the frame's channels. Alpha moves with the colour, through the same
// bilinear samples and reflected borders, and the colour is sampled
// premultiplied by alpha and divided by the sampled alpha, so colour under
// alpha 0 never shows; where the result's alpha is 0 its colour is 0.
cv::Mat apply_boil(const cv::Mat& frame, const cv::Mat& dx, const cv::Mat& dy,
                   const cv::Mat& edge_weight_map, double edge_blend);

// apply_boil(frame, dx, dy, detect_color_edges(frame, sensitivity), edge_blend)
// in one pass over the frame, without a whole-frame edge map; the same pixels
// and the same failures as the two calls.
cv::Mat boil_frame(const cv::Mat& frame, const cv::Mat& dx, const cv::Mat& dy,
                   double sensitivity, double edge_blend, ColourOrder order = ColourOrder::bgr);

// boil_frame writing into `out`: its memory is used when it already has the
// frame's size and type, else it is allocated. `out` must not overlap `frame`.
void boil_frame(const cv::Mat& frame, const cv::Mat& dx, const cv::Mat& dy, double sensitivity,
                double edge_blend, ColourOrder order, cv::Mat& out);

// Builds, once, the tables that the edge map and the warp use: OpenCV's Lab
// and remap tables, and those of our own loops with their checks against
// OpenCV. The calls above do so on first use, which costs about 90 ms of one
// processor (OpenCV's Lab tables, 70 ms of it); a program may call it ahead
// on a thread of its own, so that its first frame does not wait. Safe from
// any thread; a call while another builds waits for it.
void build_effect_tables();

}  // namespace qm
