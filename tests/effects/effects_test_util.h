// Small helpers shared by the effect tests.
#pragma once

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "effects/line_boil.h"
#include "effects/noise.h"
#include "effects/settings.h"

namespace qm::test {

// Kept by hand: a blend added to BlendType is missed by the loops over this list until it is added
// here too.
inline constexpr BlendType ALL_BLENDS[] = {BlendType::noise, BlendType::sine, BlendType::triangle,
                                           BlendType::saw, BlendType::square};

inline constexpr NoiseType ALL_NOISE_STYLES[] = {
    NoiseType::grain_fine,    NoiseType::grain_medium,  NoiseType::grain_coarse,
    NoiseType::static_noise,  NoiseType::perlin_fine,   NoiseType::perlin_medium,
    NoiseType::perlin_coarse, NoiseType::scanlines};

// Same size, type and every element equal (NaN-free inputs).
inline ::testing::AssertionResult identical(const cv::Mat& a, const cv::Mat& b) {
    // Compared first because cv::norm throws on matrices of different size or type, which would
    // end the test without this message.
    if (a.size() != b.size() || a.type() != b.type())
        return ::testing::AssertionFailure()
               << "size/type " << a.cols << "x" << a.rows << "/" << a.type() << " vs " << b.cols
               << "x" << b.rows << "/" << b.type();
    if (a.empty()) return ::testing::AssertionSuccess();
    // NORM_INF is the largest absolute difference over all elements and channels, so 0 means that
    // every one matches.
    const double diff = cv::norm(a, b, cv::NORM_INF);
    if (diff != 0) return ::testing::AssertionFailure() << "largest difference " << diff;
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult identical(const BoilMaps& a, const BoilMaps& b) {
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << a.size() << " vs " << b.size() << " variations";
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Stops at the first pair that differs, dx before dy, and adds the variation's index to
        // the inner message.
        auto x = identical(a[i].first, b[i].first);
        if (!x) return x << " (dx of variation " << i << ")";
        auto y = identical(a[i].second, b[i].second);
        if (!y) return y << " (dy of variation " << i << ")";
    }
    return ::testing::AssertionSuccess();
}

// A frame of random colours, the same for the same seed.
inline cv::Mat random_frame(int h, int w, unsigned seed) {
    cv::Mat frame(h, w, CV_8UC3);
    // A local generator, so the frame depends on the seed and size alone and not on earlier draws
    // from OpenCV's shared one.
    cv::RNG rng(seed);
    // The upper bound is exclusive for uniform fills, so 256 gives bytes from 0 to 255.
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    return frame;
}

}  // namespace qm::test
