/*
 * Picks the displacement variation a frame uses, then runs boil, chromatic aberration and noise in
 * that order. The overloads of apply_frame_effects narrow down to apply_frame_effects_into, which
 * takes a one-pass route when only the boil has work to do. The staged functions below it split
 * the same chain so that callers can keep intermediate results. Nothing here holds state between
 * calls: a frame depends only on the arguments.
 */
#include "effects/chain.h"

#include <stdexcept>
#include <string>

#include "effects/bands.h"
#include "effects/chromatic_aberration.h"
#include "effects/integer_math.h"
#include "effects/noise.h"

namespace qm {

// hold, boil_rate and loop_frames are not passed on: they decide which map a frame uses, not what
// the maps contain.
BoilMaps make_boil_maps(int h, int w, const EffectParams& params) {
    return generate_varied_displacements(h, w, params.region, params.shift, params.random,
                                         params.variations, params.chunkiness, params.wave_type,
                                         params.seed);
}

int variation_index(int frame_index, int hold, int variations) {
    if (hold == 0) throw std::invalid_argument("variation_index: hold of 0");
    if (variations == 0) throw std::invalid_argument("variation_index: 0 variations");
    // In 64 bits, so that no quotient overflows.
    return static_cast<int>(floor_mod(floor_div(frame_index, hold), variations));
}

// With loop_frames 24, frame 25 becomes 1 and frame -1 becomes 23; 0 or less turns looping off.
int looped_frame(int frame_index, int loop_frames) {
    if (loop_frames <= 0) return frame_index;
    return static_cast<int>(floor_mod(frame_index, loop_frames));
}

int variation_index(int frame_index, const EffectParams& params, const FrameRate& rate) {
    const int frame = looped_frame(frame_index, params.loop_frames);
    // hold is read only on this path, so a hold of 0 does no harm while a boil rate is set.
    if (params.boil_rate <= 0) return variation_index(frame, params.hold, params.variations);
    if (params.variations == 0) throw std::invalid_argument("variation_index: 0 variations");
    if (rate.num <= 0 || rate.den <= 0)
        throw std::invalid_argument("variation_index: a boil rate needs the clip's frame rate");
    // t x boil_rate = frame x den x boil_rate / num, on integers wide enough
    // for any int frame and rate.
    using Wide = __int128;
    // frame is widened first so that the whole product is formed in 128 bits. Frame 10 at
    // 30000/1001 with boil_rate 8 gives 80080, and 80080 / 30000 is drawing 2.
    Wide drawing = Wide(frame) * rate.den * params.boil_rate;
    const Wide num = rate.num;
    Wide quotient = drawing / num;
    // Integer division truncates towards zero, so a negative inexact quotient is stepped down to
    // the floor: frame -1 at 24/1 with boil_rate 12 gives -12 / 24 = 0, corrected to -1.
    if (drawing % num != 0 && drawing < 0) --quotient;
    Wide v = quotient % params.variations;
    // % takes the dividend's sign; this moves the remainder to the divisor's. Drawing -1 among 4
    // variations gives -1, then 3. The result is smaller in magnitude than variations, so it fits
    // an int.
    if (v != 0 && ((v < 0) != (params.variations < 0))) v += params.variations;
    return static_cast<int>(v);
}

DisplacementPair make_boil_variation(int h, int w, const EffectParams& params, int frame_index,
                                     const FrameRate& rate) {
    const int v = variation_index(frame_index, params, rate);
    return generate_displacement_variation(h, w, params.region, params.shift, params.random,
                                           params.variations, params.chunkiness, params.wave_type,
                                           params.seed, v);
}

cv::Mat apply_frame_effects(const cv::Mat& frame, int frame_index, const EffectParams& params,
                            const BoilMaps& boil_maps, int h, int w, const FrameRate& rate,
                            ColourOrder order) {
    const int v = variation_index(frame_index, params, rate);
    // Negative variations can give a negative v, which must be caught before the cast turns it
    // into a huge index. The bound is the list's real length, which may differ from
    // params.variations.
    if (v < 0 || static_cast<std::size_t>(v) >= boil_maps.size())
        throw std::out_of_range("apply_frame_effects: no displacement variation " +
                                std::to_string(v) + " among " +
                                std::to_string(boil_maps.size()));
    return apply_frame_effects(frame, frame_index, params, boil_maps[static_cast<std::size_t>(v)], h,
                               w, order);
}

cv::Mat apply_frame_effects(const cv::Mat& frame, int frame_index, const EffectParams& params,
                            const DisplacementPair& variation, int h, int w, ColourOrder order) {
    cv::Mat result;
    apply_frame_effects_into(frame, frame_index, params, variation, h, w, result, order);
    return result;
}

void apply_frame_effects_into(const cv::Mat& frame, int frame_index, const EffectParams& params,
                              const DisplacementPair& variation, int h, int w, cv::Mat& out,
                              ColourOrder order) {
    // Offsets count in either direction, hence the tests against 0 rather than for above 0.
    const bool aberration =
        params.ca_red != 0 || params.ca_green != 0 || params.ca_blue != 0 || params.ca_blur != 0;
    const bool noise = params.noise_type != NoiseType::none && params.noise_intensity != 0.0;
    // The edge map of the unprocessed frame and the warp, in one pass; the
    // boil writes the result itself when no later stage has work to do.
    if (!aberration && !noise) {
        boil_frame(frame, variation.first, variation.second, params.edge_sens, params.edge_weight,
                   order, out);
        return;
    }
    // The later stages need the boiled frame as input, so it goes into a temporary and out stays
    // untouched until the end.
    cv::Mat result = boil_frame(frame, variation.first, variation.second, params.edge_sens,
                                params.edge_weight, order);
    // With all four ca settings 0 this returns the same frame without copying pixels, so a
    // noise-only chain pays nothing here.
    result = apply_chromatic_aberration(result, params.ca_red, params.ca_green, params.ca_blue,
                                        params.ca_blur, order);
    result = apply_noise_overlay(result, make_noise_field(h, w, params, frame_index));
    // On a mismatch out takes over result's header and shares its pixels, with no copy. On a match
    // that assignment would leave a caller's wrapped buffer unwritten, so the pixels are copied
    // below instead.
    if (out.size() != result.size() || out.type() != result.type()) {
        out = result;
        return;
    }
    // Into the caller's memory, in bands on the worker threads.
    for_each_band(result.rows, [&](int y0, int y1) {
        // A header over out's own rows. It already has the source's size and type, so copyTo
        // writes in place instead of allocating; the bands cover separate rows and need no lock.
        cv::Mat rows = out.rowRange(y0, y1);
        result.rowRange(y0, y1).copyTo(rows);
    });
}

bool boil_uses_edges(const EffectParams& params) { return params.edge_weight > 0; }

// edges is read only when boil_uses_edges holds, so callers may pass an empty map otherwise. Both
// branches must keep giving the pixels of the fused boil in apply_frame_effects_into.
cv::Mat boil_stage(const cv::Mat& frame, const DisplacementPair& variation, const cv::Mat& edges,
                   const EffectParams& params, ColourOrder order) {
    if (boil_uses_edges(params))
        return apply_boil(frame, variation.first, variation.second, edges, params.edge_weight);
    // Without edge weighting the fused boil makes no edge map; it keeps the
    // failure of a sensitivity the edge map refuses.
    return boil_frame(frame, variation.first, variation.second, params.edge_sens,
                      params.edge_weight, order);
}

// frame_index goes in unreduced along with loop_frames, so the folding into the loop is left to
// the generator.
std::optional<cv::Mat> make_noise_field(int h, int w, const EffectParams& params, int frame_index) {
    return generate_noise_frame(h, w, params.noise_type, params.noise_intensity, params.noise_size,
                                params.noise_random, frame_index, params.noise_speed, params.seed,
                                params.loop_frames);
}

cv::Mat finish_frame_effects(const cv::Mat& boiled, const EffectParams& params,
                             const std::optional<cv::Mat>& noise, ColourOrder order) {
    // Aberration comes before noise, so the noise is neither shifted nor blurred. With the ca
    // settings all 0, result shares boiled's pixels, and writing into it would change a frame the
    // caller may be keeping.
    const cv::Mat result = apply_chromatic_aberration(boiled, params.ca_red, params.ca_green,
                                                      params.ca_blue, params.ca_blur, order);
    return apply_noise_overlay(result, noise);
}

std::optional<cv::Mat> make_noise_pattern(int h, int w, const EffectParams& params,
                                          int frame_index) {
    // The generator is not given the intensity, so the case of 0 has to be settled here.
    if (params.noise_intensity == 0.0) return std::nullopt;
    return generate_noise_pattern(h, w, params.noise_type, params.noise_size, params.noise_random,
                                  frame_index, params.noise_speed, params.seed,
                                  params.loop_frames);
}

cv::Mat finish_frame_effects_on_pattern(const cv::Mat& boiled, const EffectParams& params,
                                        const std::optional<cv::Mat>& pattern,
                                        ColourOrder order) {
    const cv::Mat result = apply_chromatic_aberration(boiled, params.ca_red, params.ca_green,
                                                      params.ca_blue, params.ca_blur, order);
    // Intensity enters only at this point, so one kept pattern serves any change of
    // noise_intensity.
    return apply_noise_overlay(result, pattern, params.noise_intensity);
}

}  // namespace qm
