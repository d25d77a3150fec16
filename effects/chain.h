// The per-frame chain shared by the previews and the render job.
#pragma once

#include <opencv2/core.hpp>

#include "effects/line_boil.h"
#include "effects/params.h"

namespace qm {

constexpr int BOIL_SEED = 42;

// The boil maps of one request or job, made once for the size (h, w).
BoilMaps make_boil_maps(int h, int w, const EffectParams& params);

// Variation index for frame i: floor(i / hold) mod variations, with the
// modulo taking the divisor's sign. Throws on hold or variations of 0.
int variation_index(int frame_index, int hold, int variations);

// Runs the whole chain on one decoded frame: edge map, boil, chromatic
// aberration, noise. Throws on any failure (for instance hold 0).
cv::Mat apply_frame_effects(const cv::Mat& frame, int frame_index, const EffectParams& params,
                            const BoilMaps& boil_maps, int h, int w);

}  // namespace qm
