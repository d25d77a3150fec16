// The boil over time: drawings per second on exact frame rates, the seed of
// the maps and the noise, and loops whose last frame leads into the first
// like any other step.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "effects/chain.h"
#include "effects/frame_rate.h"
#include "effects/noise.h"
#include "tests/effects/effects_test_util.h"
#include "tests/effects/reference_chain.h"

namespace qm::test {
namespace {

TEST(FrameRateFromFps, RecoversTheFractionAClipReports) {
    struct Case {
        double fps;
        FrameRate expected;
    };
    const Case cases[] = {
        {30000.0 / 1001.0, {30000, 1001}}, {24000.0 / 1001.0, {24000, 1001}},
        {60000.0 / 1001.0, {60000, 1001}}, {25, {25, 1}},
        {24, {24, 1}},                     {60, {60, 1}},
        {23.976, {2997, 125}},             {1000.0 / 70.0, {100, 7}},
        {0.5, {1, 2}},                     {0, FALLBACK_FRAME_RATE},
        {-30, FALLBACK_FRAME_RATE},        {std::nan(""), FALLBACK_FRAME_RATE},
        {INFINITY, FALLBACK_FRAME_RATE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fps);
        EXPECT_EQ(frame_rate_from_fps(c.fps), c.expected);
    }
}

EffectParams rate_params(int boil_rate, int variations = 1000000, int loop_frames = 0) {
    EffectParams p;
    p.boil_rate = boil_rate;
    p.variations = variations;
    p.loop_frames = loop_frames;
    return p;
}

// The frames (below `frames`) whose drawing differs from the frame before.
std::vector<int> changes(const EffectParams& p, FrameRate rate, int frames) {
    std::vector<int> at;
    for (int i = 1; i < frames; ++i)
        if (variation_index(i, p, rate) != variation_index(i - 1, p, rate)) at.push_back(i);
    return at;
}

TEST(BoilRate, DrawingsChangeWhereTheirTimeSaysAtEveryFrameRate) {
    // 12 drawings a second: floor(i / fps x 12).
    struct Case {
        FrameRate rate;
        std::vector<int> changes;  // in frames 0 to 20
    };
    const Case cases[] = {
        {{24, 1}, {2, 4, 6, 8, 10, 12, 14, 16, 18}},
        {{30, 1}, {3, 5, 8, 10, 13, 15, 18}},
        {{60, 1}, {5, 10, 15}},
        {{30000, 1001}, {3, 5, 8, 10, 13, 15, 18}},
        {{25, 1}, {3, 5, 7, 9, 11, 13, 15, 17, 19}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate.num) + "/" + std::to_string(c.rate.den));
        EXPECT_EQ(changes(rate_params(12), c.rate, 20), c.changes);
    }
    // Frame 5 at 60 fps is the first frame of drawing 1, exactly.
    EXPECT_EQ(variation_index(4, rate_params(12), {60, 1}), 0);
    EXPECT_EQ(variation_index(5, rate_params(12), {60, 1}), 1);
    // No drift on the NTSC fraction: frame 30000 at 30000/1001 is 1001 s,
    // drawing 12012; at 30 fps the same frame is 1000 s, drawing 12000.
    EXPECT_EQ(variation_index(30000, rate_params(12), {30000, 1001}), 12012);
    EXPECT_EQ(variation_index(29999, rate_params(12), {30000, 1001}), 12011);
    EXPECT_EQ(variation_index(30000, rate_params(12), {30, 1}), 12000);
    // The drawing then cycles through the variations; frames before 0 (a
    // hand-made preview request) count back.
    EXPECT_EQ(variation_index(10, rate_params(12, 4), {24, 1}), 1);
    EXPECT_EQ(variation_index(-1, rate_params(12, 4), {24, 1}), 3);
    EXPECT_EQ(variation_index(2147483647, rate_params(30, 7), {1, 1000000000}), 0 + [] {
        // floor(2147483647 x 1e9 x 30) mod 7, on integers.
        const __int128 d = __int128(2147483647) * 1000000000 * 30;
        return static_cast<int>(d % 7);
    }());
}

TEST(BoilRate, AtZeroHoldCountsAsAlwaysAndAboveItHoldIsNotRead) {
    EffectParams p;  // hold 2, variations 4, no rate
    for (int i = -9; i < 40; ++i)
        EXPECT_EQ(variation_index(i, p, {60, 1}), variation_index(i, p.hold, p.variations)) << i;
    p.hold = 0;
    EXPECT_THROW(variation_index(3, p, {24, 1}), std::invalid_argument);
    p.boil_rate = 6;
    EXPECT_EQ(variation_index(4, p, {24, 1}), 1);
    // A rate needs the clip's frame rate, and some variations.
    EXPECT_THROW(variation_index(4, p, {0, 1}), std::invalid_argument);
    p.variations = 0;
    EXPECT_THROW(variation_index(4, p, {24, 1}), std::invalid_argument);
}

TEST(Loop, FramesRepeatEveryLoopLength) {
    EXPECT_EQ(looped_frame(7, 0), 7);
    EXPECT_EQ(looped_frame(7, 5), 2);
    EXPECT_EQ(looped_frame(5, 5), 0);
    EXPECT_EQ(looped_frame(-1, 5), 4);
    // The drawings of a loop of 10 frames at 60 fps and 12 a second.
    const EffectParams p = rate_params(12, 8, 10);
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(variation_index(i, p, {60, 1}), (i % 10) / 5) << i;
    // With hold: frame N + k is frame k.
    EffectParams held;
    held.loop_frames = 7;
    for (int k = 0; k < 7; ++k)
        EXPECT_EQ(variation_index(7 + k, held, {24, 1}), variation_index(k, held, {24, 1}));
}

TEST(Seed, MakesOtherMapsAnd42TheMapsOfOld) {
    EffectParams p;
    EXPECT_EQ(p.seed, 42);
    EXPECT_TRUE(identical(make_boil_maps(40, 60, p),
                          reference_displacements(40, 60, 6, 3, 0.8, 4, 0.7, "noise", 42)));
    p.seed = 7;
    const BoilMaps seven = make_boil_maps(40, 60, p);
    EXPECT_TRUE(identical(seven, reference_displacements(40, 60, 6, 3, 0.8, 4, 0.7, "noise", 7)));
    EXPECT_FALSE(identical(seven, make_boil_maps(40, 60, EffectParams{})));
    // One frame's variation alone is the list's, with the seed.
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(identical(make_boil_variation(40, 60, p, i, {24, 1}).first,
                              seven[static_cast<std::size_t>(variation_index(i, p.hold, 4))].first));
}

TEST(Seed, ChangesEveryFramesNoiseAnd42LeavesIt) {
    // Seed 42 keeps the frame seeds; other seeds move them all, apart.
    for (int i : {0, 1, 3, 1000})
        for (double speed : {0.25, 1.0, 0.3}) {
            EXPECT_EQ(noise_frame_seed(i, speed, 42), noise_frame_seed(i, speed));
            EXPECT_NE(noise_frame_seed(i, speed, 7), noise_frame_seed(i, speed));
            EXPECT_NE(noise_frame_seed(i, speed, 43), noise_frame_seed(i, speed, 7));
        }
    EXPECT_EQ(noise_frame_seed(3, 0.3, 42), 899u);
    EXPECT_LT(noise_frame_seed(2000000, 4.0, 9999), 2147483648u);
    EXPECT_LT(noise_frame_seed(5, 1.0, 0), 2147483648u);
    for (NoiseType style : ALL_NOISE_STYLES) {
        SCOPED_TRACE(static_cast<int>(style));
        const auto old = generate_noise_frame(30, 40, style, 0.3, 1.0, 0.8, 5, 1.0);
        const auto same = generate_noise_frame(30, 40, style, 0.3, 1.0, 0.8, 5, 1.0, 42);
        const auto other = generate_noise_frame(30, 40, style, 0.3, 1.0, 0.8, 5, 1.0, 7);
        ASSERT_TRUE(old && same && other);
        EXPECT_TRUE(identical(*old, *same));
        EXPECT_FALSE(identical(*old, *other));
    }
}

// Mean absolute difference of two fields.
double step(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_L1) / a.total(); }

TEST(Loop, EveryNoiseStyleRepeatsAndJoinsLikeAnyOtherStep) {
    constexpr int N = 12;
    for (NoiseType style : ALL_NOISE_STYLES) {
        for (double speed : {1.0, 1.25, 0.25}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(style)) + " speed " + std::to_string(speed));
            std::vector<cv::Mat> fields;
            for (int i = 0; i < 2 * N + 3; ++i) {
                auto f = generate_noise_frame(48, 40, style, 0.4, 1.0, 1.0, i, speed, 42, N);
                ASSERT_TRUE(f);
                fields.push_back(*f);
            }
            for (int k = 0; k < N + 3; ++k) ASSERT_TRUE(identical(fields[N + k], fields[k])) << k;
            // Perlin noise: the step from the last frame to the first again
            // lies within the steps inside the loop. (The grain and static
            // styles are new every frame, so only their repeat matters; the
            // scanlines' step is their move, measured below.)
            if (style != NoiseType::perlin_fine && style != NoiseType::perlin_medium &&
                style != NoiseType::perlin_coarse)
                continue;
            double lo = INFINITY, hi = 0;
            for (int k = 0; k + 1 < N; ++k) {
                lo = std::min(lo, step(fields[k], fields[k + 1]));
                hi = std::max(hi, step(fields[k], fields[k + 1]));
            }
            const double seam = step(fields[N - 1], fields[N]);
            EXPECT_GE(seam, lo);
            EXPECT_LE(seam, hi);
        }
    }
}

// The first line row of a scanline field at intensity 0.5.
int first_line(const cv::Mat& field) {
    const float between = -0.5f * 0.5f * 255.0f;
    for (int y = 0; y < field.rows; ++y)
        if (field.at<float>(y, 0) != between) return y;
    return -1;
}

TEST(Loop, ScanlinesMoveAWholeNumberOfSpacingsOverTheLoop) {
    // Spacing 4 (scale 1). Speed 1.25 over 10 frames would move 12.5 rows;
    // the loop moves the lines round(12.5 / 4) = 3 spacings, 1.2 rows a
    // frame, so the step from frame 9 to frame 0 is a step like the others.
    struct Case {
        double speed;
        int loop;
        std::vector<int> first;  // first line row of frames 0 to loop - 1
    };
    const Case cases[] = {
        {1.25, 10, {0, 1, 2, 3, 0, 2, 3, 0, 1, 2}},
        {1.0, 8, {0, 1, 2, 3, 0, 1, 2, 3}},   // 8 rows: as without a loop
        {0.25, 6, {0, 0, 1, 2, 2, 3}},        // 1.5 rows rounds to 0 spacings: one at least
        {0.0, 5, {0, 0, 0, 0, 0}},            // lines that stand still stay still
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("speed " + std::to_string(c.speed) + " loop " + std::to_string(c.loop));
        std::vector<int> first;
        for (int i = 0; i < 2 * c.loop; ++i) {
            const auto field = generate_noise_frame(19, 3, NoiseType::scanlines, 0.5, 1.0, 1.0, i,
                                                    c.speed, 42, c.loop);
            ASSERT_TRUE(field);
            first.push_back(first_line(*field));
        }
        EXPECT_EQ(std::vector<int>(first.begin(), first.begin() + c.loop), c.first);
        EXPECT_EQ(std::vector<int>(first.begin() + c.loop, first.end()), c.first);
        // The move from the last frame to the first again is one of the
        // moves inside the loop.
        auto move = [&](int from) { return ((first[from + 1] - first[from]) % 4 + 4) % 4; };
        std::vector<int> inside;
        for (int k = 0; k + 1 < c.loop; ++k) inside.push_back(move(k));
        EXPECT_NE(std::find(inside.begin(), inside.end(), move(c.loop - 1)), inside.end());
    }
}

TEST(Loop, TheWholeChainShowsFrameNAsFrameZero) {
    const cv::Mat frame = random_frame(30, 40, 3);
    EffectParams p;
    p.loop_frames = 9;
    p.boil_rate = 8;
    p.noise_type = NoiseType::perlin_medium;
    p.noise_intensity = 0.3;
    p.seed = 1234;
    const BoilMaps maps = make_boil_maps(30, 40, p);
    for (int k = 0; k < 9; ++k)
        EXPECT_TRUE(identical(apply_frame_effects(frame, 9 + k, p, maps, 30, 40, {25, 1}),
                              apply_frame_effects(frame, k, p, maps, 30, 40, {25, 1})))
            << k;
}

}  // namespace
}  // namespace qm::test
