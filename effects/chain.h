// The per-frame chain shared by the previews and the render job.
#pragma once

#include <optional>

#include <opencv2/core.hpp>

#include "effects/alpha.h"
#include "effects/frame_rate.h"
#include "effects/line_boil.h"
#include "effects/settings.h"

namespace qm {

// The seed setting's default: the seed the boil maps and the noise have
// always been made with.
constexpr int BOIL_SEED = 42;

// The boil maps of one request or job, made once for the size (h, w). The
// seed setting seeds their draws (42 gives the maps the effect has always
// had, any other seed other maps).
BoilMaps make_boil_maps(int h, int w, const EffectParams& params);

// Variation index for frame i: floor(i / hold) mod variations, with the
// modulo taking the divisor's sign. Throws on hold or variations of 0.
int variation_index(int frame_index, int hold, int variations);

// The frame the boil and the noise treat frame i as: i itself, or i mod
// loop_frames (the remainder taking the divisor's sign) when loop_frames is
// above 0, so that frame N shows the boil and noise of frame 0 again.
int looped_frame(int frame_index, int loop_frames);

// The variation frame i uses under the settings, for frames numbered at
// `rate`. With i' = looped_frame(i, loop_frames): a boil_rate above 0 gives
// drawing floor(t x boil_rate), t = i' / rate the frame's time, computed
// exactly on the fraction (frame 5 at 60 fps and 12 drawings a second is
// the first of drawing 1, and no drift builds up at 30000/1001), then mod
// variations; otherwise variation_index(i', hold, variations). Throws on
// variations of 0, on hold 0 where hold counts, and on a rate that is not
// positive where the boil rate counts.
int variation_index(int frame_index, const EffectParams& params, const FrameRate& rate);

// Runs the whole chain on one decoded frame of a clip numbered at `rate`:
// edge map, boil, chromatic aberration, noise. Throws on any failure (for
// instance hold 0).
//
// The frame has three channels or four, the fourth a straight alpha (see
// effects/alpha.h), and the result has the frame's channels. `order` is the
// order of the first three channels; the result keeps it. A frame without
// alpha or with alpha 255 everywhere gives the same colours either way.
cv::Mat apply_frame_effects(const cv::Mat& frame, int frame_index, const EffectParams& params,
                            const BoilMaps& boil_maps, int h, int w, const FrameRate& rate,
                            ColourOrder order = ColourOrder::bgr);

// For a single frame: the one variation that frame index i uses,
// make_boil_maps(h, w, params)[variation_index(i, params, rate)], made
// without the others. Throws where making the maps or choosing the
// variation would.
DisplacementPair make_boil_variation(int h, int w, const EffectParams& params, int frame_index,
                                     const FrameRate& rate);

// The chain with the frame's variation given directly; the same frame as
// apply_frame_effects with the whole list.
cv::Mat apply_frame_effects(const cv::Mat& frame, int frame_index, const EffectParams& params,
                            const DisplacementPair& variation, int h, int w,
                            ColourOrder order = ColourOrder::bgr);

// apply_frame_effects with the frame's variation given, writing the result
// into `out`: when `out` already has the frame's size and type its memory is
// written (a host's own buffer wrapped in a cv::Mat, so that no copy is
// made), otherwise it is allocated. `out` must not overlap `frame`.
void apply_frame_effects_into(const cv::Mat& frame, int frame_index, const EffectParams& params,
                              const DisplacementPair& variation, int h, int w, cv::Mat& out,
                              ColourOrder order = ColourOrder::bgr);

// The chain in stages, for callers that keep a stage's result between calls
// (the previews keep edge maps, boiled frames and noise fields). Together
// they give the same frame and the same failures as apply_frame_effects:
//
//   finish_frame_effects(boil_stage(frame, variation, edges, params), params,
//                        make_noise_field(h, w, params, frame_index))
//
// with edges = detect_color_edges(frame, params.edge_sens, order) when
// boil_uses_edges(params), and any (an empty) map otherwise. Frames with
// alpha go through the stages as through the whole chain.

// Whether the boil reads the frame's edge map: edge_weight above 0.
bool boil_uses_edges(const EffectParams& params);

// The boil of one frame by its variation, weighted by the given edge map.
cv::Mat boil_stage(const cv::Mat& frame, const DisplacementPair& variation, const cv::Mat& edges,
                   const EffectParams& params, ColourOrder order = ColourOrder::bgr);

// The noise field the chain lays over frame index i at size (h, w), or none:
// the noise of looped_frame(i, loop_frames), seeded by the seed setting too
// (see generate_noise_frame).
std::optional<cv::Mat> make_noise_field(int h, int w, const EffectParams& params, int frame_index);

// The stages after the boil: chromatic aberration, then the noise field.
cv::Mat finish_frame_effects(const cv::Mat& boiled, const EffectParams& params,
                             const std::optional<cv::Mat>& noise,
                             ColourOrder order = ColourOrder::bgr);

// The noise of frame i before its intensity (see generate_noise_pattern), or
// none when there is no noise (style "none" or intensity 0; then nothing is
// made and nothing fails).
std::optional<cv::Mat> make_noise_pattern(int h, int w, const EffectParams& params,
                                          int frame_index);

// finish_frame_effects with the noise given as its pattern: the same frame
// as with make_noise_field's field of the same settings.
cv::Mat finish_frame_effects_on_pattern(const cv::Mat& boiled, const EffectParams& params,
                                        const std::optional<cv::Mat>& pattern,
                                        ColourOrder order = ColourOrder::bgr);

}  // namespace qm
