// A plain, slow version of the line boil and of the whole per-frame chain,
// written step by step with whole-image OpenCV calls. The production code,
// which works in row bands and fuses steps, is checked against it bit for bit.
#pragma once

#include <string>

#include <opencv2/core.hpp>

#include "effects/line_boil.h"
#include "effects/settings.h"

namespace qm::test {

cv::Mat reference_color_edges(const cv::Mat& frame, double sensitivity);

// How the grids are stretched and finished: the interpolation of the
// resize, the Gaussian kernel after it (0 for none) and whether the per-pixel
// jitter is drawn.
struct ReferenceFinish {
    int interpolation;
    int kernel;
    bool jitter;
};

// The variations with the finish given explicitly.
BoilMaps reference_displacements_finished(int h, int w, int region_size, int max_shift,
                                          double randomness, int num_variations,
                                          double chunkiness, const ReferenceFinish& finish,
                                          int seed);

// The variations with the finish chosen from the blend type.
BoilMaps reference_displacements(int h, int w, int region_size, int max_shift, double randomness,
                                 int num_variations, double chunkiness,
                                 const std::string& blend_type, int seed);

cv::Mat reference_boil(const cv::Mat& frame, const cv::Mat& dx, const cv::Mat& dy,
                       const cv::Mat& edge_weight_map, double edge_blend);

int reference_variation_index(int frame_index, int hold, int variations);

cv::Mat reference_frame_effects(const cv::Mat& frame, int frame_index, const EffectParams& params,
                                const BoilMaps& boil_maps, int h, int w);

}  // namespace qm::test
