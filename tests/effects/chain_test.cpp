// The frame chain: variation choice, stage order, failures, and bit-exact
// agreement of the whole chain with the plain version on real frames.
#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "effects/bands.h"
#include "effects/chain.h"
#include "tests/effects/clip_frames.h"
#include "tests/effects/effects_test_util.h"
#include "tests/effects/reference_chain.h"

namespace qm::test {
namespace {

// It is declared ahead of its definition because the tests just below build their settings with
// it.
EffectParams with(std::initializer_list<std::pair<std::string, std::string>> settings);
std::string describe(const EffectParams& p);

// The index is floor(frame / hold) taken modulo variations, where the remainder has the sign of
// variations. C++'s own / and % round toward zero, so they would give other answers for negative
// frames and holds.
TEST(VariationIndex, FloorDividesAndTakesTheDivisorsSign) {
    struct Case {
        int frame, hold, variations, expected;
    };
    // Frame -5 with hold 2 gives floor(-2.5) = -3, and -3 modulo 4 is 1; truncation would give -2
    // and then -2. Frame 3 with hold -2 gives floor(-1.5) = -2, hence 2. INT_MIN with hold -1 has
    // the quotient 2147483648, which no 32-bit int holds, so the division needs a wider type; that
    // number modulo 4 is 0.
    const Case cases[] = {
        {0, 2, 4, 0},  {1, 2, 4, 0},   {2, 2, 4, 1},   {3, 2, 4, 1},  {4, 2, 4, 2},
        {6, 2, 4, 3},  {7, 2, 4, 3},   {8, 2, 4, 0},   {9, 2, 4, 0},  {-5, 2, 4, 1},
        {3, -2, 4, 2}, {-1, 1, 4, 3},  {5, 1, 1, 0},   {29, 100, 4, 0},
        {3, 1, -4, -1},  // negative variations: an index outside any list
        {INT_MIN, -1, 4, 0}, {INT_MAX, 1, 7, 1}, {INT_MIN, 1, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("frame " + std::to_string(c.frame) + " hold " + std::to_string(c.hold) +
                     " variations " + std::to_string(c.variations));
        EXPECT_EQ(variation_index(c.frame, c.hold, c.variations), c.expected);
    }
    // Dividing an integer by zero is undefined in C++ and throws nothing by itself, so both
    // divisors have to be tested before they are used.
    EXPECT_THROW(variation_index(3, 0, 4), std::invalid_argument);
    EXPECT_THROW(variation_index(3, 2, 0), std::invalid_argument);
}

// Each setting here differs from the default that the reference call in
// LeavesTheFrameAndMapsUnchanged spells out (region 6, shift 3, random 0.8, 4 variations,
// chunkiness 0.7, noise), so one that is ignored shows up as a difference.
TEST(MakeBoilMaps, UsesTheSettingsAndSeed42) {
    EffectParams p;
    p.region = 9;
    p.shift = 5;
    p.random = 0.4;
    p.variations = 3;
    p.chunkiness = 0.2;
    p.wave_type = BlendType::triangle;
    // The reference gets plain numbers rather than the fields of p, so two settings swapped on the
    // way are noticed. Height comes first, and 50 and 70 differ so that swapped sides fail too.
    EXPECT_TRUE(identical(make_boil_maps(50, 70, p),
                          reference_displacements(50, 70, 9, 5, 0.4, 3, 0.2, "triangle", 42)));
}

TEST(MakeBoilMaps, OneFramesVariationAloneIsTheOneTheListGivesIt) {
    const cv::Mat frame = random_frame(30, 40, 4);
    // These sets cover the default hold, a negative one, a hold of 1 with a longer list, and a
    // noise style. Together with frame -5 they reach the rounding below zero: for hold -2 and 3
    // variations, frame 9 gives floor(-4.5) = -5 and so variation 1.
    for (const EffectParams& p : {with({}), with({{"hold", "-2"}, {"variations", "3"}}),
                                  with({{"hold", "1"}, {"variations", "8"}, {"wave_type", "sine"}}),
                                  with({{"noise_type", "static"}, {"noise_intensity", "0.3"}})}) {
        const auto maps = make_boil_maps(30, 40, p);
        for (int i : {0, 1, 2, 3, 9, -5, 100}) {
            SCOPED_TRACE(describe(p) + " frame " + std::to_string(i));
            const auto one = make_boil_variation(30, 40, p, i, FALLBACK_FRAME_RATE);
            // The cast to an unsigned index is sound because the variation counts in this loop are
            // positive, which keeps the index from 0 to variations - 1.
            const auto& expected = maps[static_cast<std::size_t>(variation_index(i, p.hold, p.variations))];
            // Wrapping each pair in a list of one selects the overload of identical that compares
            // both dx and dy.
            ASSERT_TRUE(identical(BoilMaps{one}, BoilMaps{expected}));
            // Two overloads meet here: one takes the single pair already chosen for this frame,
            // the other takes the full list with a frame rate and chooses for itself.
            ASSERT_TRUE(identical(apply_frame_effects(frame, i, p, one, 30, 40),
                                  apply_frame_effects(frame, i, p, maps, 30, 40, FALLBACK_FRAME_RATE)));
        }
    }
    EffectParams bad;
    bad.hold = 0;
    EXPECT_THROW(make_boil_variation(30, 40, bad, 0, FALLBACK_FRAME_RATE), std::invalid_argument);
    bad = EffectParams{};
    bad.variations = 0;
    EXPECT_THROW(make_boil_variation(30, 40, bad, 0, FALLBACK_FRAME_RATE), std::invalid_argument);
    // A negative count passes the zero check and fails later, as an index outside the list, hence
    // the other exception type. With the default hold of 2, frame 3 gives 1 modulo -4 = -3.
    bad.variations = -4;
    EXPECT_THROW(make_boil_variation(30, 40, bad, 3, FALLBACK_FRAME_RATE), std::out_of_range);
    // Starting again from the defaults leaves region as the one bad setting, so the exception
    // can't come from the variation count.
    bad = EffectParams{};
    bad.region = 0;
    EXPECT_THROW(make_boil_variation(30, 40, bad, 0, FALLBACK_FRAME_RATE), std::invalid_argument);
}

TEST(FrameChain, WithoutAberrationOrNoiseIsExactlyTheBoil) {
    // Ten frames run through all four default variations, two frames each, and then wrap: frames 8
    // and 9 use variation 0 again.
    const auto frames = clip_frames({.width = 160, .height = 120, .frames = 10, .pattern = "testsrc2"}, 10);
    const EffectParams p;
    const auto maps = make_boil_maps(120, 160, p);
    for (int i = 0; i < 10; ++i) {
        const cv::Mat edges = detect_color_edges(frames[i], p.edge_sens);
        // The default hold of 2 and count of 4 are written out instead of calling variation_index,
        // so the chain's choice is checked independently of that function. Frame 7 gives 7 / 2 =
        // 3, the last variation.
        const auto& [dx, dy] = maps[static_cast<std::size_t>(i / 2 % 4)];
        EXPECT_TRUE(identical(apply_frame_effects(frames[i], i, p, maps, 120, 160, FALLBACK_FRAME_RATE),
                              apply_boil(frames[i], dx, dy, edges, p.edge_weight)))
            << "frame " << i;
    }
}

TEST(FrameChain, FailsCleanlyOnBadSettingsOrSizes) {
    const cv::Mat frame = random_frame(30, 40, 2);
    EffectParams p;
    const auto maps = make_boil_maps(30, 40, p);

    EffectParams hold0 = p;
    hold0.hold = 0;
    EXPECT_THROW(apply_frame_effects(frame, 0, hold0, maps, 30, 40, FALLBACK_FRAME_RATE), std::invalid_argument);

    EffectParams none = p;
    none.variations = 0;
    // Taking the first element is part of the expected failure: at() checks its index and throws
    // std::out_of_range for an empty list.
    EXPECT_THROW(make_boil_maps(30, 40, none).at(0), std::out_of_range);
    // Here the list passed in does hold maps, yet the zero count must still be refused, with the
    // same exception type variation_index uses for it.
    EXPECT_THROW(apply_frame_effects(frame, 0, none, maps, 30, 40, FALLBACK_FRAME_RATE), std::invalid_argument);

    EffectParams negative = p;
    negative.variations = -3;
    // Unlike a zero region, a negative count is no error at this point. It yields an empty list,
    // and the failure comes only when a frame asks for its variation.
    const auto empty = make_boil_maps(30, 40, negative);
    EXPECT_TRUE(empty.empty());
    // With hold 2 and a count of -3, frames 0 and 1 give index 0, frame 2 gives -2 and frame 5
    // gives -1. Index 0 has to throw as well, since the list is empty.
    for (int i : {0, 1, 2, 5})
        EXPECT_THROW(apply_frame_effects(frame, i, negative, empty, 30, 40, FALLBACK_FRAME_RATE), std::out_of_range) << i;
    // Even with maps at hand, a negative count never indexes them.
    EXPECT_THROW(apply_frame_effects(frame, 3, negative, maps, 30, 40, FALLBACK_FRAME_RATE), std::out_of_range);

    EffectParams region0 = p;
    region0.region = 0;
    EXPECT_THROW(make_boil_maps(30, 40, region0), std::invalid_argument);

    // Maps made for another size than the decoded frame's.
    const auto other = make_boil_maps(32, 40, p);
    // The height passed, 32, agrees with the maps; only the frame, with its 30 rows, does not. The
    // check therefore has to look at the frame itself and not just at the size arguments.
    EXPECT_THROW(apply_frame_effects(frame, 0, p, other, 32, 40, FALLBACK_FRAME_RATE), std::invalid_argument);
}

TEST(FrameChain, LeavesTheFrameAndMapsUnchanged) {
    const cv::Mat frame = random_frame(30, 40, 8);
    // A plain cv::Mat copy shares its pixels, so it would change along with the frame and hide a
    // write; clone() makes separate ones.
    const cv::Mat copy = frame.clone();
    EffectParams p;
    // Aberration and noise are both switched on so that the later stages run too and could be
    // caught writing into their input.
    p.ca_red = 2;
    p.noise_type = NoiseType::grain_fine;
    p.noise_intensity = 0.3;
    const auto maps = make_boil_maps(30, 40, p);
    // For the same reason a copy of the list would share its pixels with maps. The reference
    // computes them afresh, from the default boil settings, which p leaves alone.
    const auto maps_copy = reference_displacements(30, 40, 6, 3, 0.8, 4, 0.7, "noise", 42);
    const cv::Mat out = apply_frame_effects(frame, 3, p, maps, 30, 40, FALLBACK_FRAME_RATE);
    // The result must have its own memory: returning the frame's buffer would let a caller's later
    // write to the result alter the frame.
    EXPECT_NE(out.data, frame.data);
    EXPECT_TRUE(identical(frame, copy));
    EXPECT_TRUE(identical(maps, maps_copy));
}

// The key check: the production chain, banded and fused, gives exactly the
// pixels of the plain chain for every blend, a spread of boil settings, and
// every aberration and noise setting.
EffectParams with(std::initializer_list<std::pair<std::string, std::string>> settings) {
    std::map<std::string, std::string> values(settings.begin(), settings.end());
    // Settings go in as text through the query parser, as name and value strings, so the tests use
    // parsed values. A name that was not listed is answered with nullopt, which leaves it to the
    // parser.
    return params_from_query([&](const std::string& name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    });
}

// The list holds 13 sets written out by hand and two for each of the ten noise styles, 33 in all.
// Tests that loop over it run each set on each clip, so an added entry multiplies their running
// time.
std::vector<EffectParams> chain_settings() {
    std::vector<EffectParams> list = {
        with({}),
        with({{"wave_type", "sine"}, {"chunkiness", "1.0"}, {"edge_weight", "1"}}),
        with({{"wave_type", "triangle"}, {"region", "2"}, {"shift", "10"}, {"random", "0"}}),
        with({{"wave_type", "saw"}, {"edge_sens", "0.1"}, {"hold", "1"}, {"variations", "8"}}),
        with({{"wave_type", "square"}, {"edge_weight", "0"}, {"region", "32"}}),
        with({{"wave_type", "noise"}, {"chunkiness", "0.2"}, {"random", "1"}, {"edge_sens", "1"}}),
        with({{"wave_type", "zigzag"}, {"hold", "-2"}, {"variations", "3"}, {"edge_weight", "1.4"}}),
        with({{"ca_red", "3"}}),
        with({{"ca_blue", "-2"}, {"ca_green", "1"}}),
        with({{"ca_red", "4"}, {"ca_blue", "-4"}, {"ca_blur", "2"}}),
        with({{"ca_blur", "5"}}),
        with({{"ca_blur", "-1"}}),
        with({{"ca_red", "-10"}, {"ca_green", "10"}, {"ca_blue", "7"}, {"ca_blur", "1"}}),
    };
    const char* styles[] = {"grain_fine", "grain_medium", "grain_coarse", "static", "perlin_fine",
                            "perlin_medium", "perlin_coarse", "scanlines", "grain", ""};
    // k steps through tables of five sizes and four speeds, so no pair of size and speed repeats
    // within the ten styles. For static, k is 3: size 2.3, speed 2.75 and density 0.8 in the first
    // set, size 0.5 and density 1 in the second.
    int k = 0;
    for (const char* style : styles) {
        const char* sizes[] = {"0.5", "1", "1.5", "2.3", "4"};
        const char* speeds[] = {"1", "0.25", "0", "2.75"};
        const char* densities[] = {"1", "0.5", "0.1", "0.8"};
        list.push_back(with({{"noise_type", style}, {"noise_intensity", "0.3"},
                             {"noise_size", sizes[k % 5]}, {"noise_speed", speeds[k % 4]},
                             {"noise_random", densities[k % 4]}}));
        // The second set puts aberration and blur together with the noise, which the first set
        // leaves out, and shifts the tables so that each style meets another size and density.
        list.push_back(with({{"noise_type", style}, {"noise_intensity", "0.5"},
                             {"noise_size", sizes[(k + 2) % 5]}, {"noise_random", densities[(k + 1) % 4]},
                             {"ca_red", "2"}, {"ca_blur", "1"}, {"wave_type", "sine"}}));
        ++k;
    }
    return list;
}

// Hold, variations, random, chunkiness, the edge settings and the noise intensity are not in the
// text, so sets that differ only in those read alike in a failure message.
std::string describe(const EffectParams& p) {
    return "wave " + std::string(blend_type_name(p.wave_type)) + " region " + std::to_string(p.region) + " shift " +
           std::to_string(p.shift) + " ca " + std::to_string(p.ca_red) + "/" +
           std::to_string(p.ca_green) + "/" + std::to_string(p.ca_blue) + "/" +
           std::to_string(p.ca_blur) + " noise '" + std::string(noise_type_name(p.noise_type)) + "' size " +
           std::to_string(p.noise_size) + " speed " + std::to_string(p.noise_speed) +
           " density " + std::to_string(p.noise_random);
}

TEST(FrameChainExact, EqualsThePlainChainOnRealFrames) {
    const ClipSpec specs[] = {
        {.width = 320, .height = 240, .frames = 5, .pattern = "testsrc2"},
        {.width = 321, .height = 179, .frames = 5, .pattern = "mandelbrot", .codec = "mpeg4"},
        {.width = 64, .height = 48, .frames = 5, .pattern = "smptebars"},
    };
    for (const auto& spec : specs) {
        const auto frames = clip_frames(spec, 5);
        // The size is read from the decoded frame, because the maps must fit what the decoder
        // delivers.
        const int h = frames[0].rows, w = frames[0].cols;
        for (const EffectParams& p : chain_settings()) {
            SCOPED_TRACE(spec.pattern + " " + std::to_string(w) + "x" + std::to_string(h) + " " + describe(p));
            const auto maps = make_boil_maps(h, w, p);
            // The maps are compared first and then handed to both chains, so a difference found in
            // the loop below comes from choosing the variation or from the stages after the maps.
            ASSERT_TRUE(identical(maps, reference_displacements(h, w, p.region, p.shift, p.random,
                                                                p.variations, p.chunkiness,
                                                                std::string(blend_type_name(p.wave_type)),
                                                                42)));
            // At the default hold of 2 these frames use variations 0, 1 and 2; at hold 1 with 8
            // variations they use 0, 3 and 4.
            for (int i : {0, 3, 4}) {
                ASSERT_TRUE(identical(apply_frame_effects(frames[i], i, p, maps, h, w, FALLBACK_FRAME_RATE),
                                      reference_frame_effects(frames[i], i, p, maps, h, w)))
                    << "frame " << i;
            }
        }
    }
}

// The stages with an edge map made beforehand (as the previews keep them)
// give the whole chain's pixels and its failures.
TEST(FrameChainExact, StagesWithAnEdgeMapMadeBeforehandEqualTheWholeChain) {
    const auto frames = clip_frames({.width = 320, .height = 240, .frames = 5, .pattern = "testsrc2"}, 5);
    std::vector<EffectParams> list = chain_settings();
    // These two add weights close to zero and below it, where the choice between reading and
    // skipping the edge map matters. Their descriptions leave the weight out, so the trace below
    // adds it.
    list.push_back(with({{"edge_weight", "0.05"}, {"edge_sens", "0.35"}}));
    list.push_back(with({{"edge_weight", "-0.5"}, {"noise_type", "static"}, {"noise_intensity", "0.2"}}));
    for (const EffectParams& p : list) {
        SCOPED_TRACE(describe(p) + " edge weight " + std::to_string(p.edge_weight));
        for (int i : {0, 3, 4}) {
            const DisplacementPair variation = make_boil_variation(240, 320, p, i, FALLBACK_FRAME_RATE);
            // When the boil reads no edges an empty Mat stands in for the map, and boil_stage has
            // to accept it.
            const cv::Mat edges =
                boil_uses_edges(p) ? detect_color_edges(frames[i], p.edge_sens) : cv::Mat();
            const cv::Mat staged = finish_frame_effects(boil_stage(frames[i], variation, edges, p), p,
                                                        make_noise_field(240, 320, p, i));
            ASSERT_TRUE(identical(staged, apply_frame_effects(frames[i], i, p, variation, 240, 320)))
                << "frame " << i;
        }
    }
    // A sensitivity the edge map refuses fails the boil also when it reads no
    // edge map.
    EffectParams bad = with({{"edge_sens", "-0.1"}, {"edge_weight", "0"}});
    EXPECT_FALSE(boil_uses_edges(bad));
    const DisplacementPair variation = make_boil_variation(240, 320, bad, 0, FALLBACK_FRAME_RATE);
    // The edge map is empty and none is computed here, so the exception has to come from
    // boil_stage checking the sensitivity itself.
    EXPECT_THROW(boil_stage(frames[0], variation, cv::Mat(), bad), std::invalid_argument);
    EXPECT_THROW(apply_frame_effects(frames[0], 0, bad, variation, 240, 320), std::invalid_argument);
}

// A render's chain threads each run their own frames' bands, in turn: the
// maps and frames they make are those of bands spread over the threads, at
// heights that split into one band and into several of uneven rows.
TEST(FrameChainExact, BandsRunOnTheCallersOwnThreadGiveTheSamePixels) {
    const ClipSpec specs[] = {
        {.width = 321, .height = 179, .frames = 2, .pattern = "mandelbrot", .codec = "mpeg4"},
        {.width = 64, .height = 300, .frames = 2, .pattern = "testsrc2"},
        {.width = 97, .height = 33, .frames = 2, .pattern = "smptebars", .codec = "mpeg4"},
    };
    for (const auto& spec : specs) {
        const auto frames = clip_frames(spec, 2);
        const int h = frames[0].rows, w = frames[0].cols;
        for (const EffectParams& p : chain_settings()) {
            SCOPED_TRACE(spec.pattern + " " + std::to_string(w) + "x" + std::to_string(h) + " " + describe(p));
            const BoilMaps maps = make_boil_maps(h, w, p);
            const cv::Mat spread = apply_frame_effects(frames[1], 1, p, maps, h, w, FALLBACK_FRAME_RATE);
            BoilMaps own_maps;
            cv::Mat own;
            // The guard is created inside the new thread and lives through both calls, while the
            // results they are compared with were made on the test's thread without one. An
            // exception leaving this function would end the whole program, as nothing catches it
            // here.
            std::thread([&] {
                const BandsOnThisThread bands;
                own_maps = make_boil_maps(h, w, p);
                own = apply_frame_effects(frames[1], 1, p, own_maps, h, w, FALLBACK_FRAME_RATE);
            }).join();
            // Both results are read only after join(), so the other thread's writes are complete.
            // Asserting out here also matters because a failed ASSERT inside the lambda would
            // leave only the lambda.
            ASSERT_TRUE(identical(own_maps, maps));
            ASSERT_TRUE(identical(own, spread));
        }
    }
}

TEST(FrameChainExact, ConcurrentCallersGetTheirOwnExactResults) {
    const auto frames = clip_frames({.width = 320, .height = 240, .frames = 5, .pattern = "testsrc2"}, 5);
    EffectParams p = with({{"noise_type", "grain_fine"}, {"noise_intensity", "0.2"}, {"ca_red", "2"}});
    const auto maps = make_boil_maps(240, 320, p);
    std::vector<cv::Mat> expected;
    // The expected frames come from the plain chain, made before any thread starts, so they can't
    // be affected by the concurrent calls.
    for (int i = 0; i < 5; ++i) expected.push_back(reference_frame_effects(frames[i], i, p, maps, 240, 320));
    // The outer vector gets its three entries up front and is not resized afterwards. Each thread
    // appends only to its own entry, so no lock is needed; the frames, the settings and the maps
    // are shared and only read.
    std::vector<std::vector<cv::Mat>> got(3);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            // Three rounds of five frames give each thread 15 results, in frame order within each
            // round.
            for (int round = 0; round < 3; ++round)
                for (int i = 0; i < 5; ++i) got[t].push_back(apply_frame_effects(frames[i], i, p, maps, 240, 320, FALLBACK_FRAME_RATE));
        });
    for (auto& t : threads) t.join();
    // Result k belongs to frame k % 5: result 7 is frame 2 of the second round.
    for (int t = 0; t < 3; ++t)
        for (std::size_t k = 0; k < got[t].size(); ++k)
            EXPECT_TRUE(identical(got[t][k], expected[k % 5])) << "thread " << t << " result " << k;
}

}  // namespace
}  // namespace qm::test
