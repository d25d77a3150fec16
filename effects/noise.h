// Noise overlay: animated colourless noise fields and their overlay.
#pragma once

#include <cstdint>
#include <optional>

#include <opencv2/core.hpp>

namespace qm {

// The styles of noise. Request names "none", "grain_fine", "grain_medium",
// "grain_coarse", "static", "perlin_fine", "perlin_medium", "perlin_coarse",
// "scanlines"; any other name selects none.
enum class NoiseType {
    none,
    grain_fine,
    grain_medium,
    grain_coarse,
    static_noise,
    perlin_fine,
    perlin_medium,
    perlin_coarse,
    scanlines,
};

// The seed setting's default (the settings table reads it), which leaves
// every frame's noise as it has always been.
inline constexpr int NOISE_BASE_SEED = 42;

// The seed of a frame's noise: (frame_idx * speed) * 1000 in double,
// truncated toward zero, plus (seed - 42) x 506952113 (an odd constant that
// spreads the seeds of one frame over the generator's seeds), reduced
// modulo 2^31 to a non-negative value. A product that is not a finite number
// counts as 0. Seed 42 gives the frame seeds the noise has always had.
std::uint32_t noise_frame_seed(int frame_idx, double speed, int seed = NOISE_BASE_SEED);

// The sizes a noise style works with at a given scale.
struct NoiseSizes {
    int grid_step = 0;  // frame pixels per grid cell (b or g); 1: one draw per pixel
    int kernel = 0;     // Gaussian blur kernel, kernel by kernel; 0: no blur
    int spacing = 0;    // "scanlines": rows from one line to the next
};

// All zero for none. Throws std::invalid_argument for a
// perlin style at scale 0 and for a blur kernel beyond MAX_NOISE_KERNEL.
NoiseSizes noise_sizes(NoiseType noise_type, double scale);

// Largest blur kernel a noise style may ask for (scales far outside the
// page's range); larger ones are refused rather than run for minutes.
inline constexpr int MAX_NOISE_KERNEL = 4095;

// The noise field of one frame (CV_32FC1, 8-bit intensity units), or none.
//
// `seed` changes every frame's draws (noise_frame_seed). With loop_frames N
// above 0 the noise repeats every N frames and its step from frame N - 1 to
// frame N (which is frame 0 again) is like any other: frame i is made as
// frame i mod N; the grain, static and perlin styles draw a new pattern every
// frame anyway, and the scanlines move by a whole number of line spacings
// over the loop (round(N x speed / spacing) of them, at least one while speed
// is not 0), so they move at (that many spacings) / N rows a frame instead
// of `speed`.
std::optional<cv::Mat> generate_noise_frame(int h, int w, NoiseType noise_type,
                                            double intensity, double scale, double density,
                                            int frame_idx, double speed,
                                            int seed = NOISE_BASE_SEED, int loop_frames = 0);

// Adds the field to all three colour channels; returns the given frame
// itself when there is no field. A frame with alpha keeps its alpha, and
// its colour stays 0 where the alpha is 0: grain never shows on
// transparent pixels.
cv::Mat apply_noise_overlay(const cv::Mat& frame, const std::optional<cv::Mat>& noise);

// The field of a frame before its intensity (each value in [-1, 1]), or none
// for "none": the field is this pattern times the intensity times 255, to the
// last bit, so a caller that keeps the pattern changes the intensity for the
// cost of a multiply. The same failures as generate_noise_frame with an
// intensity other than 0.
std::optional<cv::Mat> generate_noise_pattern(int h, int w, NoiseType noise_type, double scale,
                                              double density, int frame_idx, double speed,
                                              int seed = NOISE_BASE_SEED, int loop_frames = 0);

// apply_noise_overlay of the field the pattern gives at this intensity: the
// same bytes; the given frame itself when there is no pattern or the
// intensity is 0.
cv::Mat apply_noise_overlay(const cv::Mat& frame, const std::optional<cv::Mat>& pattern,
                           double intensity);

}  // namespace qm
