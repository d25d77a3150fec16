/*
 * Runs the whole effect chain on one frame: find colour edges, pick a displacement map for the
 * frame index, move the pixels, then apply chromatic aberration and noise. The displacement maps
 * are built beforehand from a seed and shared by all frames, while edges and noise are worked out
 * again for each frame. One generator runs through all the variations of a map list, so its draw
 * order is fixed and each variation depends on the draws before it.
 */
#include "tests/effects/reference_chain.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "effects/rng.h"
#include "tests/effects/reference_ca_noise.h"

namespace qm::test {
namespace {

// A full float image lets the arithmetic below combine two float operands per pixel; a cv::Scalar
// operand would carry doubles.
cv::Mat filled(cv::Size size, float value) { return cv::Mat(size, CV_32FC1, cv::Scalar(value)); }

cv::Mat draws(Rng& rng, int rows, int cols, double lo, double hi) {
    cv::Mat m(rows, cols, CV_32FC1);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) m.at<float>(y, x) = static_cast<float>(rng.uniform(lo, hi));
    return m;
}

}  // namespace

cv::Mat reference_color_edges(const cv::Mat& frame, double sensitivity) {
    cv::Mat lab8, lab;
    // The Lab conversion keeps the frame's depth, so for an 8-bit frame the channels are already
    // rounded to whole steps before the gradients are taken.
    cv::cvtColor(frame, lab8, cv::COLOR_BGR2Lab);
    lab8.convertTo(lab, CV_32F);
    std::vector<cv::Mat> channels;
    cv::split(lab, channels);

    std::vector<cv::Mat> gradients;
    for (const cv::Mat& channel : channels) {
        cv::Mat gx, gy, magnitude;
        cv::Sobel(channel, gx, CV_32F, 1, 0, 3, 1, 0, cv::BORDER_REFLECT_101);
        cv::Sobel(channel, gy, CV_32F, 0, 1, 3, 1, 0, cv::BORDER_REFLECT_101);
        cv::magnitude(gx, gy, magnitude);
        gradients.push_back(magnitude);
    }
    cv::Mat combined;
    // Taking the strongest of the three gradients lets a border that differs only in colour count
    // as much as one in lightness.
    cv::max(gradients[0], gradients[1], combined);
    cv::max(combined, gradients[2], combined);

    double largest = 0;
    cv::minMaxLoc(combined, nullptr, &largest);
    cv::Mat normalised;
    // The small addend avoids 0 divided by 0 on a flat frame, which then gets zero edges
    // everywhere.
    cv::divide(combined, filled(combined.size(), static_cast<float>(largest + 1e-6)), normalised);

    const double base = sensitivity + 0.1;
    if (base == 0.0) throw std::invalid_argument("sensitivity of -0.1");
    // Lower sensitivity means a larger exponent, which pushes weak edges toward 0: sensitivity 0.9
    // gives about 1 and leaves values alone, while 0.1 gives about 5 and turns 0.5 into about
    // 0.03.
    const auto exponent = static_cast<float>(1.0 / base);
    for (int y = 0; y < normalised.rows; ++y)
        for (int x = 0; x < normalised.cols; ++x)
            normalised.at<float>(y, x) = std::pow(normalised.at<float>(y, x), exponent);

    // Below a sensitivity of -0.1 the exponent is negative and a zero gradient becomes infinity;
    // the limits bring it back to 1.
    cv::max(normalised, 0.0, normalised);
    cv::min(normalised, 1.0, normalised);
    cv::Mat edges;
    cv::GaussianBlur(normalised, edges, cv::Size(3, 3), 0.5, 0.5);
    return edges;
}

// For each variation the draws come in a fixed order: x grid, y grid, strengths, dropouts, x
// jitter, y jitter. Switching randomness or jitter off removes draws and so changes the later
// variations too.
BoilMaps reference_displacements_finished(int h, int w, int region_size, int max_shift,
                                          double randomness, int num_variations,
                                          double chunkiness, const ReferenceFinish& finish,
                                          int seed) {
    // Chunkiness enlarges the cells up to four times as it goes from 0 to 1: size 6 at 0.7 gives
    // 18.6, cut to 18.
    const int e = static_cast<int>(std::trunc(region_size * (1 + chunkiness * 3)));
    if (e == 0) throw std::invalid_argument("region size of 0");
    // This rounds the division up, so 100 rows in cells of 18 make 6 grid rows. At least 2 are
    // kept so there is something to interpolate between.
    const int regions_h = std::max(2, static_cast<int>(std::floor((h + e - 1) / static_cast<double>(e))));
    const int regions_w = std::max(2, static_cast<int>(std::floor((w + e - 1) / static_cast<double>(e))));

    Rng rng(static_cast<std::uint32_t>(seed));
    BoilMaps list;
    for (int v = 0; v < num_variations; ++v) {
        cv::Mat grid_x = draws(rng, regions_h, regions_w, -1.0, 1.0);
        cv::Mat grid_y = draws(rng, regions_h, regions_w, -1.0, 1.0);
        cv::Mat strength;
        if (randomness > 0) {
            strength = draws(rng, regions_h, regions_w, 0.2, 1.0);
            for (int y = 0; y < regions_h; ++y)
                for (int x = 0; x < regions_w; ++x)
                    if (rng.uniform() < randomness * 0.3) strength.at<float>(y, x) = 0.0f;
        } else {
            strength = filled(grid_x.size(), 1.0f);
        }
        cv::Mat factor;
        // Strength and shift are multiplied first and the grids afterwards; another grouping could
        // round differently in float.
        cv::multiply(strength, filled(strength.size(), static_cast<float>(max_shift)), factor);
        cv::multiply(grid_x, factor, grid_x);
        cv::multiply(grid_y, factor, grid_y);

        cv::Mat dx, dy;
        cv::resize(grid_x, dx, cv::Size(w, h), 0, 0, finish.interpolation);
        cv::resize(grid_y, dy, cv::Size(w, h), 0, 0, finish.interpolation);
        if (finish.kernel > 0) {
            cv::GaussianBlur(dx, dx, cv::Size(finish.kernel, finish.kernel), 0);
            cv::GaussianBlur(dy, dy, cv::Size(finish.kernel, finish.kernel), 0);
        }
        if (finish.jitter) {
            const double j = (1.0 - chunkiness) * randomness;
            // With chunkiness 0.2, randomness 0.8 and a shift of 3, j is 0.64 and each pixel is
            // jittered by up to 0.288.
            const double a = max_shift * 0.15 * j;
            cv::add(dx, draws(rng, h, w, -a, a), dx);
            cv::add(dy, draws(rng, h, w, -a, a), dy);
        }
        list.emplace_back(dx, dy);
    }
    return list;
}

BoilMaps reference_displacements(int h, int w, int region_size, int max_shift, double randomness,
                                 int num_variations, double chunkiness,
                                 const std::string& blend_type, int seed) {
    const int e = static_cast<int>(std::trunc(region_size * (1 + chunkiness * 3)));
    // Both minimums in use are odd, so setting the low bit never goes below them: for e = 18,
    // triangle gets 4 made 5, and sine gets 9.
    auto odd_at_least = [](int k, int least) { return std::max(least, k) | 1; };
    ReferenceFinish finish{};
    if (blend_type == "square") {
        finish = {cv::INTER_NEAREST, 0, false};
    } else if (blend_type == "saw") {
        finish = {cv::INTER_LINEAR, 0, false};
    } else if (blend_type == "triangle") {
        finish = {cv::INTER_LINEAR, odd_at_least(static_cast<int>(std::floor(e / 4.0)), 3), false};
    } else if (blend_type == "sine") {
        finish = {cv::INTER_CUBIC, odd_at_least(static_cast<int>(std::floor(e / 2.0)), 5), false};
    } else {
        // Every other name lands here, "noise" included. Chunkiness 0.7 with randomness 0.8 gives
        // blocky cells plus jitter, since 0.3 * 0.8 = 0.24 is above 0.2.
        finish = {chunkiness >= 0.5 ? cv::INTER_NEAREST : cv::INTER_LINEAR, 0,
                  (1.0 - chunkiness) * randomness > 0.2};
    }
    return reference_displacements_finished(h, w, region_size, max_shift, randomness,
                                            num_variations, chunkiness, finish, seed);
}

cv::Mat reference_boil(const cv::Mat& frame, const cv::Mat& dx, const cv::Mat& dy,
                       const cv::Mat& edge_weight_map, double edge_blend) {
    // These are headers onto the caller's pixels, which are only read when edge_blend is 0 or
    // less.
    cv::Mat moved_x = dx, moved_y = dy;
    if (edge_blend > 0) {
        cv::Mat scaled, weight;
        moved_x = cv::Mat();  // new images, never the caller's maps
        moved_y = cv::Mat();
        cv::multiply(filled(dx.size(), static_cast<float>(edge_blend)), edge_weight_map, scaled);
        // The weight is (1 - blend) + blend * edge: at blend 0.6 a flat area moves by 0.4 of its
        // displacement and a full edge by all of it.
        cv::add(filled(dx.size(), static_cast<float>(1 - edge_blend)), scaled, weight);
        cv::multiply(dx, weight, moved_x);
        cv::multiply(dy, weight, moved_y);
    }
    // The remap step wants absolute source positions, so each pixel's own coordinates are added to
    // its offset. A positive dx reads from the right and so moves content left.
    cv::Mat columns(dx.size(), CV_32FC1), rows(dx.size(), CV_32FC1);
    for (int y = 0; y < dx.rows; ++y)
        for (int x = 0; x < dx.cols; ++x) {
            columns.at<float>(y, x) = static_cast<float>(x);
            rows.at<float>(y, x) = static_cast<float>(y);
        }
    cv::Mat map_x, map_y, out;
    cv::add(columns, moved_x, map_x);
    cv::add(rows, moved_y, map_y);
    cv::remap(frame, out, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REFLECT);
    return out;
}

int reference_variation_index(int frame_index, int hold, int variations) {
    if (hold == 0 || variations == 0) throw std::invalid_argument("hold or variations of 0");
    // Flooring keeps negative quotients in step: frame 1 with hold -2 gives -1, and with 4
    // variations that wraps to 3. In the usual case, frame 9 with hold 2 gives 4, which wraps to
    // 0.
    const auto q = static_cast<long long>(std::floor(static_cast<double>(frame_index) / hold));
    const long long r = ((q % variations) + variations) % variations;
    return static_cast<int>(r);
}

cv::Mat reference_frame_effects(const cv::Mat& frame, int frame_index, const EffectParams& params,
                                const BoilMaps& boil_maps, int h, int w) {
    // Edges come from the untouched frame, so they line up with the content before it is moved.
    const cv::Mat edges = reference_color_edges(frame, params.edge_sens);
    const int v = reference_variation_index(frame_index, params.hold, params.variations);
    // The lookup is bounds-checked, so a list shorter than params.variations, or a negative index
    // from negative variations, throws.
    const auto& [dx, dy] = boil_maps.at(static_cast<std::size_t>(v));
    cv::Mat result = reference_boil(frame, dx, dy, edges, params.edge_weight);
    result = reference_chromatic_aberration(result, params.ca_red, params.ca_green, params.ca_blue,
                                            params.ca_blur);
    // The noise follows the frame index directly, so it can change on every frame while hold keeps
    // one displacement map in place. When a field is made, h and w must match the frame or the
    // overlay throws.
    const auto noise = reference_noise_frame(h, w, std::string(noise_type_name(params.noise_type)), params.noise_intensity,
                                             params.noise_size, params.noise_random, frame_index,
                                             params.noise_speed);
    return reference_noise_overlay(result, noise);
}

}  // namespace qm::test
