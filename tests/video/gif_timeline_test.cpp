// Which GIF frame each output frame of a converted clip shows.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "video/gif_timeline.h"

namespace qm {
namespace {

// Cycles through pattern by index modulo its size, so pattern must not be empty. {0, 1, 2, 2} is
// one 400 ms loop sampled every 100 ms, with the 200 ms frame hit twice.
std::vector<int> repeat_pattern(const std::vector<int>& pattern, int count) {
    std::vector<int> out;
    for (int k = 0; k < count; ++k) out.push_back(pattern[static_cast<std::size_t>(k) % pattern.size()]);
    return out;
}

// Holds each index for block entries and wraps after frames of them: blocks(10, 2, 50) is ten 0s,
// ten 1s, ten 0s and so on, as 1000 ms frames look at 10 fps.
std::vector<int> blocks(int block, int frames, int count) {
    std::vector<int> out;
    for (int k = 0; k < count; ++k) out.push_back((k / block) % frames);
    return out;
}

struct PlanCase {
    const char* name;
    std::vector<int> durations;
    double fps;
    int total_frames;
    int loops;
    std::size_t timeline_entries;
    std::vector<int> first_indices;  // checked as a prefix of the plan's indices
};

TEST(GifTimeline, PlansRateLengthAndFrames) {
    // Loops are the 5000 ms target divided by the loop length, rounded up. For 100/100/200 ms,
    // 5000 / 400 = 12.5 gives 13 loops; twelve whole ones hold 36 entries and the last adds those
    // at 4800 and 4900 ms, so 38.
    const PlanCase cases[] = {
        {"100/100/200 ms", {100, 100, 200}, 10.0, 50, 13, 38, repeat_pattern({0, 1, 2, 2}, 50)},
        {"two frames of 1000 ms", {1000, 1000}, 10.0, 50, 3, 5, blocks(10, 2, 50)},
        {"100 frames of 100 ms", std::vector<int>(100, 100), 10.0, 50, 1, 50, blocks(1, 100, 50)},
        // 33⅓ ms steps over a 200 ms loop of 20 ms frames.
        {"frames of 20 ms", std::vector<int>(10, 20), 30.0, 150, 25, 250, repeat_pattern({0, 1, 3, 5, 6, 8}, 150)},
        {"three frames of 70 ms", {70, 70, 70}, 1000.0 / 70.0, 71, 24, 72, {0, 0, 1, 0, 0, 2, 0, 1, 1}},
        {"a single frame without duration", {0}, 10.0, 50, 50, 50, std::vector<int>(50, 0)},
        {"zero durations count as 100 ms", {0, 0, 0, 0}, 10.0, 50, 13, 50, blocks(1, 4, 50)},
        {"long frames keep the minimum rate", {5000}, 10.0, 50, 1, 1, std::vector<int>(50, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GifOutputPlan plan = gif_output_frame_indices(c.durations, 5.0);
        EXPECT_DOUBLE_EQ(plan.fps, c.fps);
        EXPECT_EQ(plan.total_frames, c.total_frames);
        EXPECT_EQ(plan.loops, c.loops);
        EXPECT_EQ(plan.timeline.size(), c.timeline_entries);
        ASSERT_EQ(plan.frame_indices.size(), static_cast<std::size_t>(c.total_frames));
        ASSERT_LE(c.first_indices.size(), plan.frame_indices.size());
        std::vector<int> prefix(plan.frame_indices.begin(),
                                plan.frame_indices.begin() + static_cast<long>(c.first_indices.size()));
        // The 70 ms row expects 0, 0, 1 where an exact 70 ms grid would give 0, 1, 2: a sample
        // time a hair below a frame's start still shows the frame before.
        EXPECT_EQ(prefix, c.first_indices);
        for (const auto& entry : plan.timeline) EXPECT_LT(entry.start_ms, 5000);
    }
}

TEST(GifTimeline, SeventyMillisecondRateKeepsItsFraction) {
    GifOutputPlan plan = gif_output_frame_indices({70, 70, 70}, 5.0);
    // Compared exactly, without the few units of rounding that EXPECT_DOUBLE_EQ allows. Five
    // seconds at this rate make 71.43 frames, and the count drops the fraction.
    EXPECT_EQ(plan.fps, 14.285714285714286);
    EXPECT_EQ(plan.total_frames, 71);
}

TEST(GifTimeline, LoopsTheFramesUntilTheTargetAndSamplesByStartTime) {
    GifOutputPlan plan = gif_output_frame_indices({100, 100, 200}, 5.0);
    ASSERT_EQ(plan.timeline.size(), 38u);
    const std::pair<long long, int> head[] = {{0, 0}, {100, 1}, {200, 2}, {400, 0}, {500, 1}, {600, 2}, {800, 0}};
    for (std::size_t i = 0; i < std::size(head); ++i) {
        EXPECT_EQ(plan.timeline[i].start_ms, head[i].first);
        EXPECT_EQ(plan.timeline[i].frame, head[i].second);
    }
    EXPECT_EQ(plan.timeline.back().start_ms, 4900);
    EXPECT_EQ(plan.timeline.back().frame, 1);
}

TEST(GifTimeline, TimelineStopsInsideALoopAtTheTarget) {
    // 3 × 1500 ms: the second loop stops after its first frame (4500 + 1500 ≥ 5000).
    GifOutputPlan plan = gif_output_frame_indices({1500, 1500, 1500}, 5.0);
    EXPECT_EQ(plan.loops, 2);
    ASSERT_EQ(plan.timeline.size(), 4u);
    EXPECT_EQ(plan.timeline[3].start_ms, 4500);
    EXPECT_EQ(plan.timeline[3].frame, 0);
    // Output frames are 100 ms apart: 30 and 44 sample 3000 and 4400 ms, both inside the third
    // frame, and 45 lands exactly on 4500, where the second loop starts.
    EXPECT_EQ(plan.frame_indices[30], 2);
    EXPECT_EQ(plan.frame_indices[44], 2);
    EXPECT_EQ(plan.frame_indices[45], 0);
    EXPECT_EQ(plan.frame_indices[49], 0);
}

TEST(GifTimeline, RefusesEmptyListsAndBadTargets) {
    try {
        gif_output_frame_indices({}, 5.0);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No frames found in GIF");
    }
    // NaN is listed because it compares false with everything, so a plain target <= 0 test would
    // let it through.
    for (double target : {0.0, -1.0, std::nan(""), 1e9}) {
        SCOPED_TRACE(target);
        EXPECT_THROW(gif_output_frame_indices({100}, target), std::invalid_argument);
    }
}

}  // namespace
}  // namespace qm
