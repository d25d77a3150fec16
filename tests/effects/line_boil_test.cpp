// The line boil stages: worked numbers, draw order, blends, the warp, failures,
// determinism, and bit-exact agreement with the plain version on real frames.
#include <gtest/gtest.h>

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <string>
#include <thread>
#include <vector>

#include "effects/line_boil.h"
#include "effects/settings.h"
#include "effects/rng.h"
#include "tests/effects/clip_frames.h"
#include "tests/effects/effects_test_util.h"
#include "tests/effects/reference_chain.h"

namespace qm::test {
namespace {

// Number of runs of equal values along a row or a column of a map.
int runs(const cv::Mat& line) {
    // Reshaping to a single row needs continuous data. A row of a map has it, a column does not,
    // so callers clone columns first.
    const cv::Mat flat = line.reshape(1, 1);
    // Starts at 1, so the line must not be empty. Two neighbouring cells with equal values would
    // count as one run.
    int count = 1;
    for (int i = 1; i < flat.cols; ++i)
        if (flat.at<float>(0, i) != flat.at<float>(0, i - 1)) ++count;
    return count;
}

// Reads a number through parse_float_text, so thresholds are tested with the doubles that parser
// yields. Text that does not parse is recorded as a failure, and the test goes on.
double parsed(const std::string& text) {
    double value = 0;
    EXPECT_TRUE(parse_float_text(text, value)) << text;
    return value;
}

// The grid covers each side with regions of the effective size E, at least
// two regions per side.
TEST(DisplacementGrid, CoversEachSideWithEffectiveRegionsAndNeverFewerThanTwo) {
    // The cases fit E = region * (1 + 3 * chunkiness), cut to a whole number: 6 * 3.1 = 18.6 gives
    // 18. The number of cells is the side divided by E, rounded up: 1920 / 18 = 106.7 gives 107
    // columns, 37 / 6 = 6.2 gives 7 rows.
    struct Case {
        int h, w, region;
        double chunkiness;
        int rows, cols;
    };
    const Case cases[] = {
        {1080, 1920, 6, 0.7, 60, 107},  // E 18: cells 18 high, about 17.94 wide
        {100, 100, 32, 1.0, 2, 2},      // E 128: never below 2 by 2
        {100, 100, -6, 0.7, 2, 2},      // negative E
        {37, 50, 6, 0.0, 7, 9},         // E 6
        {10, 10, 2, 0.0, 5, 5},
        {40, 60, 6, 0.5, 3, 4},         // E 15
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " region " +
                     std::to_string(c.region) + " chunkiness " + std::to_string(c.chunkiness));
        // Square stretches with nearest-neighbour, so each cell stays a flat block that runs() can
        // count. Randomness 0 matters too: masked cells are all 0, and two of them side by side
        // would merge into one run.
        const BoilMaps maps =
            generate_varied_displacements(c.h, c.w, c.region, 3, 0.0, 1, c.chunkiness, BlendType::square, 42);
        ASSERT_EQ(maps.size(), 1u);
        EXPECT_EQ(runs(maps[0].first.row(0)), c.cols);
        EXPECT_EQ(runs(maps[0].first.col(0).clone()), c.rows);
        EXPECT_EQ(runs(maps[0].second.row(c.h - 1)), c.cols);
    }
    // E 18 at 1080 rows: every cell exactly 18 rows high.
    const BoilMaps maps = generate_varied_displacements(1080, 1920, 6, 3, 0.0, 1, 0.7, BlendType::square, 42);
    const cv::Mat column = maps[0].first.col(5).clone();
    // y / 18 * 18 is the first row of the cell that holds y: row 35 is compared with row 18.
    for (int y = 0; y < 1080; ++y)
        ASSERT_EQ(column.at<float>(y), column.at<float>(y / 18 * 18)) << y;
}

// The stream: dx cells, dy cells, then (only when randomness > 0) strength
// and mask draws, then the next variation.
TEST(DisplacementDraws, ComeInGridOrderVariationByVariation) {
    // Three paths: 0.0 makes no strength or mask draws, 0.5 masks a cell when its draw is below
    // 0.15, and 4.0 puts that threshold at 1.2, above 1.
    for (double randomness : {0.0, 0.5, 4.0}) {
        SCOPED_TRACE("randomness " + std::to_string(randomness));
        const int side = 12, e = 6, cells = 4;  // chunkiness 0: a 2 by 2 grid of 6-pixel blocks
        const BoilMaps maps =
            generate_varied_displacements(side, side, e, 3, randomness, 2, 0.0, BlendType::square, 7);
        // One generator runs through both variations without being seeded again, so a draw too
        // many or too few in the first one shifts all the numbers of the second.
        Rng rng(7);
        for (int v = 0; v < 2; ++v) {
            std::vector<float> gx(cells), gy(cells), strength(cells, 1.0f);
            // Narrowed to float at once, and multiplied in float below, because the maps are
            // compared exactly and rounding at another point could change the last bit.
            for (auto& g : gx) g = static_cast<float>(rng.uniform(-1.0, 1.0));
            for (auto& g : gy) g = static_cast<float>(rng.uniform(-1.0, 1.0));
            // Randomness 0 skips the draws themselves, not just their effect. Strength then stays
            // 1, and the next variation starts right after the dy cells.
            if (randomness > 0) {
                for (auto& s : strength) s = static_cast<float>(rng.uniform(0.2, 1.0));
                // All strengths are drawn before the first mask. Merging the two loops would
                // interleave the draws and give every cell after the first other numbers.
                for (auto& s : strength)
                    if (rng.uniform() < randomness * 0.3) s = 0.0f;
            }
            for (int i = 0; i < cells; ++i) {
                const float scale = strength[i] * 3.0f;
                // Cell i lies at row i / 2 and column i % 2 of the grid, so cell 3 starts at pixel
                // (6, 6). The dy check reads the opposite corner, (11, 11), so both ends of a
                // block are covered.
                EXPECT_EQ(maps[v].first.at<float>(i / 2 * e, i % 2 * e), gx[i] * scale) << v << " " << i;
                EXPECT_EQ(maps[v].second.at<float>(i / 2 * e + 5, i % 2 * e + 5), gy[i] * scale);
            }
        }
    }
}

TEST(DisplacementBlends, SmoothWithKernelsThatGrowWithTheRegion) {
    struct Case {
        double chunkiness;
        int triangle, sine;
    };
    // Kernel sizes for region 6, where E is 6, 15, 18 and 24. They fit E / 4 for triangle and E /
    // 2 for sine, made odd and at least 3 and 5: 18 / 4 = 4 becomes 5, 18 / 2 = 9 stays, 24 / 2 =
    // 12 becomes 13.
    const Case table[] = {{0.0, 3, 5}, {0.5, 3, 7}, {0.7, 5, 9}, {1.0, 7, 13}};
    const int h = 90, w = 120;
    for (const auto& c : table) {
        SCOPED_TRACE("chunkiness " + std::to_string(c.chunkiness));
        const auto triangle = generate_varied_displacements(h, w, 6, 3, 0.8, 2, c.chunkiness, BlendType::triangle, 42);
        const auto sine = generate_varied_displacements(h, w, 6, 3, 0.8, 2, c.chunkiness, BlendType::sine, 42);
        EXPECT_TRUE(identical(triangle, reference_displacements_finished(
                                            h, w, 6, 3, 0.8, 2, c.chunkiness,
                                            {cv::INTER_LINEAR, c.triangle, false}, 42)));
        EXPECT_TRUE(identical(sine, reference_displacements_finished(
                                        h, w, 6, 3, 0.8, 2, c.chunkiness,
                                        {cv::INTER_CUBIC, c.sine, false}, 42)));
        // The next larger kernel must not match. This shows that the comparisons above can tell
        // one size from another.
        EXPECT_FALSE(identical(sine, reference_displacements_finished(
                                         h, w, 6, 3, 0.8, 2, c.chunkiness,
                                         {cv::INTER_CUBIC, c.sine + 2, false}, 42)));
    }
    // A negative region: the smallest kernels.
    EXPECT_TRUE(identical(generate_varied_displacements(30, 40, -6, 3, 0.8, 1, 0.7, BlendType::triangle, 1),
                          reference_displacements_finished(30, 40, -6, 3, 0.8, 1, 0.7,
                                                           {cv::INTER_LINEAR, 3, false}, 1)));
    // E is about -18 here, so a size derived from it would be negative; the lower limit of 5
    // applies instead.
    EXPECT_TRUE(identical(generate_varied_displacements(30, 40, -6, 3, 0.8, 1, 0.7, BlendType::sine, 1),
                          reference_displacements_finished(30, 40, -6, 3, 0.8, 1, 0.7,
                                                           {cv::INTER_CUBIC, 5, false}, 1)));
    // "square" and "saw" are plain stretches.
    EXPECT_TRUE(identical(generate_varied_displacements(30, 40, 6, 3, 0.8, 2, 0.2, BlendType::square, 1),
                          reference_displacements_finished(30, 40, 6, 3, 0.8, 2, 0.2,
                                                           {cv::INTER_NEAREST, 0, false}, 1)));
    // Saw is linear like triangle, but with kernel size 0: the stretched grid is not smoothed
    // afterwards.
    EXPECT_TRUE(identical(generate_varied_displacements(30, 40, 6, 3, 0.8, 2, 0.2, BlendType::saw, 1),
                          reference_displacements_finished(30, 40, 6, 3, 0.8, 2, 0.2,
                                                           {cv::INTER_LINEAR, 0, false}, 1)));
}

// Jitter on the page's grid of values: chunkiness 0.0 to 0.3
// when randomness >= 0.3; 0.4 to 0.7 when randomness >= chunkiness; never
// from 0.8 on. "noise" stretches with nearest-neighbour from chunkiness 0.5.
TEST(DisplacementBlends, NoiseJittersOnlyWhereRandomnessOutweighsChunkiness) {
    const char* steps[] = {"0.0", "0.1", "0.2", "0.3", "0.4", "0.5", "0.6", "0.7", "0.8", "0.9", "1.0"};
    for (int ci = 0; ci <= 10; ++ci) {
        for (int ri = 0; ri <= 10; ++ri) {
            // Parsed from text and not computed as ci * 0.1: 3 * 0.1 is 0.30000000000000004 in
            // doubles, slightly more than 0.3, and could land on the wrong side of a threshold.
            const double chunkiness = parsed(steps[ci]), randomness = parsed(steps[ri]);
            // Worked in tenths: at chunkiness 0.2 randomness 0.2 does not jitter, since 0.3 is the
            // least; at 0.5 randomness 0.5 does and 0.4 does not.
            const bool jitter = ci <= 3 ? ri >= 3 : ci <= 7 ? ri >= ci : false;
            const int interpolation = ci >= 5 ? cv::INTER_NEAREST : cv::INTER_LINEAR;
            SCOPED_TRACE(std::string("chunkiness ") + steps[ci] + " randomness " + steps[ri]);
            const auto maps = generate_varied_displacements(24, 32, 6, 3, randomness, 2, chunkiness, BlendType::noise, 42);
            ASSERT_TRUE(identical(maps, reference_displacements_finished(
                                            24, 32, 6, 3, randomness, 2, chunkiness,
                                            {interpolation, 0, jitter}, 42)));
        }
    }
}

// A request's blend name that is none of the five selects noise.
TEST(DisplacementBlends, UnknownNamesBehaveAsNoise) {
    // One value on each side of 0.5, so the fallback is checked with both the linear and the
    // nearest stretch. Randomness 0.8 makes both of them jitter.
    for (double chunkiness : {0.3, 0.7}) {
        const auto noise = generate_varied_displacements(30, 40, 6, 3, 0.8, 3, chunkiness, BlendType::noise, 5);
        // Names must match exactly: a capital letter or a trailing space is enough to end up at
        // noise.
        for (const char* other : {"zigzag", "", "Noise", "sine "}) {
            SCOPED_TRACE(other);
            EXPECT_TRUE(identical(
                generate_varied_displacements(30, 40, 6, 3, 0.8, 3, chunkiness,
                                              blend_type_from_name(other), 5),
                noise));
        }
    }
}

TEST(DisplacementList, HasOnePairPerVariationOfTheFrameSize) {
    struct Case {
        int h, w, region, variations;
    };
    // Covers a single pixel, a region far larger than the frame, a negative region, and counts of
    // 0 and -3.
    const Case cases[] = {{1, 1, 6, 2}, {7, 3, 1, 3}, {50, 20, 1000, 1}, {20, 50, -3, 2},
                          {33, 17, 6, 8}, {20, 20, 6, 0}, {20, 20, 6, -3}};
    for (const auto& c : cases) {
        for (BlendType blend : ALL_BLENDS) {
            SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " region " +
                         std::to_string(c.region) + " " + std::string(blend_type_name(blend)));
            const auto maps = generate_varied_displacements(c.h, c.w, c.region, 3, 0.8, c.variations, 0.2, blend, 42);
            // A count of 0 or below gives an empty list and not an error.
            ASSERT_EQ(maps.size(), static_cast<std::size_t>(std::max(0, c.variations)));
            for (const auto& [dx, dy] : maps) {
                // cv::Size takes the width first, while the generator takes the height first.
                EXPECT_EQ(dx.size(), cv::Size(c.w, c.h));
                EXPECT_EQ(dy.size(), cv::Size(c.w, c.h));
                EXPECT_EQ(dx.type(), CV_32FC1);
                EXPECT_EQ(dy.type(), CV_32FC1);
            }
        }
    }
}

// Making variation v alone must give what the shared random stream would hold after the v
// variations before it. How many numbers those use depends on the settings (randomness 0 skips the
// strength and mask draws), so the settings cover both cases.
TEST(DisplacementList, OneVariationAloneEqualsItsPlaceInTheList) {
    struct Setting {
        int region, shift;
        double randomness, chunkiness;
    };
    const Setting settings[] = {{6, 3, 0.8, 0.7}, {2, 10, 1.0, 0.0}, {32, 1, 0.0, 1.0}, {9, 5, 0.4, 0.3}, {-6, 2, 0.5, 0.2}};
    for (const auto& s : settings) {
        for (BlendType blend : ALL_BLENDS) {
            SCOPED_TRACE(std::string(blend_type_name(blend)) + " region " + std::to_string(s.region));
            const auto list = generate_varied_displacements(37, 53, s.region, s.shift, s.randomness, 5,
                                                            s.chunkiness, blend, 42);
            for (int v = 0; v < 5; ++v) {
                // The full count of 5 is still passed, because it sets the range that v is checked
                // against.
                const auto one = generate_displacement_variation(37, 53, s.region, s.shift, s.randomness,
                                                                 5, s.chunkiness, blend, 42, v);
                ASSERT_TRUE(identical(BoilMaps{one}, BoilMaps{list[static_cast<std::size_t>(v)]})) << v;
            }
        }
    }
    // With 5 variations the valid indexes are 0 to 4.
    for (int bad : {-1, 5, 7})
        EXPECT_THROW(generate_displacement_variation(20, 20, 6, 3, 0.8, 5, 0.7, BlendType::noise, 42, bad), std::out_of_range);
    // A negative count leaves an empty list, so even index 0 is out of range.
    EXPECT_THROW(generate_displacement_variation(20, 20, 6, 3, 0.8, -2, 0.7, BlendType::noise, 42, 0), std::out_of_range);
    // The index is valid here; region 0 makes E 0, which fails with the same exception type as the
    // whole list does.
    EXPECT_THROW(generate_displacement_variation(20, 20, 0, 3, 0.8, 4, 0.7, BlendType::noise, 42, 0), std::invalid_argument);
    // At full size, the last of the default list.
    EXPECT_TRUE(identical(
        BoilMaps{generate_displacement_variation(1080, 1920, 6, 3, 0.8, 4, 0.7, BlendType::noise, 42, 3)},
        BoilMaps{generate_varied_displacements(1080, 1920, 6, 3, 0.8, 4, 0.7, BlendType::noise, 42)[3]}));
}

// Shift multiplies every grid value, so 0 must clear the maps under each stretch and smoothing
// tried. The warp must then return the frame bit for bit, with nothing lost to interpolation.
TEST(DisplacementList, ZeroShiftMovesNothing) {
    const cv::Mat frame = clip_frames({.width = 96, .height = 64, .frames = 1, .pattern = "testsrc2"}, 1)[0];
    const cv::Mat edges = detect_color_edges(frame, 0.7);
    for (BlendType blend : {BlendType::noise, BlendType::sine, BlendType::square}) {
        const auto maps = generate_varied_displacements(64, 96, 6, 0, 0.8, 2, 0.0, blend, 42);
        for (const auto& [dx, dy] : maps) {
            EXPECT_EQ(cv::countNonZero(dx), 0) << blend_type_name(blend);
            EXPECT_EQ(cv::countNonZero(dy), 0) << blend_type_name(blend);
            EXPECT_TRUE(identical(apply_boil(frame, dx, dy, edges, 0.6), frame)) << blend_type_name(blend);
        }
    }
}

TEST(DisplacementList, EqualArgumentsGiveIdenticalListsOnAnyThread) {
    const auto first = generate_varied_displacements(60, 80, 6, 3, 0.8, 4, 0.2, BlendType::noise, 42);
    // Draws from an Rng of its own, so the maps must not depend on any state that generators
    // share.
    Rng(42).uniform();  // draws elsewhere change nothing
    EXPECT_TRUE(identical(first, generate_varied_displacements(60, 80, 6, 3, 0.8, 4, 0.2, BlendType::noise, 42)));
    // Another seed must give other maps; otherwise the equality checks here would also pass for a
    // generator that ignores its seed.
    EXPECT_FALSE(identical(first, generate_varied_displacements(60, 80, 6, 3, 0.8, 4, 0.2, BlendType::noise, 43)));

    BoilMaps a, b;
    // Each thread writes only its own list, and both lists are read after the joins, so the test
    // itself has no data race.
    std::thread ta([&] { a = generate_varied_displacements(240, 320, 6, 3, 0.8, 4, 0.2, BlendType::noise, 42); });
    std::thread tb([&] { b = generate_varied_displacements(240, 320, 6, 3, 0.8, 4, 0.2, BlendType::noise, 42); });
    ta.join();
    tb.join();
    EXPECT_TRUE(identical(a, b));
    EXPECT_TRUE(identical(a, generate_varied_displacements(240, 320, 6, 3, 0.8, 4, 0.2, BlendType::noise, 42)));
}

TEST(LineBoilFailures, AreErrorsNotUndefinedBehaviour) {
    // E of 0: region 0, or a product strictly between -1 and 1.
    EXPECT_THROW(generate_varied_displacements(20, 20, 0, 3, 0.8, 2), std::invalid_argument);
    // 1 * (1 - 1.5) = -0.5 is cut to 0, so E is 0 although the region is not. With chunkiness 0.0,
    // on the next line, the same region gives E 1 and is accepted.
    EXPECT_THROW(generate_varied_displacements(20, 20, 1, 3, 0.8, 2, -0.5), std::invalid_argument);
    EXPECT_NO_THROW(generate_varied_displacements(20, 20, 1, 3, 0.8, 2, 0.0));
    // The product is far beyond the range of int. Converting such a double to int is undefined in
    // C++, so it has to be refused before the conversion.
    EXPECT_THROW(generate_varied_displacements(20, 20, 2147483647, 3, 0.8, 1, 1e300), std::invalid_argument);

    const cv::Mat frame = random_frame(20, 30, 1);
    // Not every negative sensitivity is refused: -0.5 gives an edge map of ones in the next test.
    EXPECT_THROW(detect_color_edges(frame, -0.1), std::invalid_argument);
    EXPECT_THROW(detect_color_edges(cv::Mat(), 0.7), std::invalid_argument);
    EXPECT_THROW(detect_color_edges(cv::Mat(20, 30, CV_8UC1, cv::Scalar(0)), 0.7), std::invalid_argument);

    // The small map is one column too narrow and takes the place of dx, dy and the edge map in
    // turn, so each argument is seen to be checked.
    const cv::Mat zero(20, 30, CV_32FC1, cv::Scalar(0)), small(20, 29, CV_32FC1, cv::Scalar(0));
    EXPECT_THROW(apply_boil(frame, small, zero, zero, 0.6), std::invalid_argument);
    EXPECT_THROW(apply_boil(frame, zero, small, zero, 0.6), std::invalid_argument);
    EXPECT_THROW(apply_boil(frame, zero, zero, small, 0.6), std::invalid_argument);
    // The size is right but the elements are doubles; maps must be CV_32FC1.
    EXPECT_THROW(apply_boil(frame, cv::Mat(20, 30, CV_64FC1), zero, zero, 0.6), std::invalid_argument);
    EXPECT_THROW(apply_boil(cv::Mat(), zero, zero, zero, 0.6), std::invalid_argument);
}

TEST(ColorEdges, FlatFrameGivesZeroAndNegativeSensitivityGivesOne) {
    const cv::Mat flat(31, 47, CV_8UC3, cv::Scalar(40, 200, 90));
    EXPECT_EQ(cv::countNonZero(detect_color_edges(flat, 0.7)), 0);
    const cv::Mat frame = random_frame(31, 47, 3);
    // Random colours, so ones all over the map come from the sensitivity and not from a uniform
    // picture.
    const cv::Mat ones = detect_color_edges(frame, -0.5);
    double lo = 0, hi = 0;
    cv::minMaxLoc(ones, &lo, &hi);
    // Least and greatest both 1 mean that every pixel is exactly 1.
    EXPECT_EQ(lo, 1.0);
    EXPECT_EQ(hi, 1.0);
    cv::minMaxLoc(detect_color_edges(frame, 0.7), &lo, &hi);
    EXPECT_GE(lo, 0.0);
    EXPECT_LE(hi, 1.0);
}

TEST(Boil, MirrorsAtTheBorderWithTheBorderPixelRepeated) {
    const cv::Mat frame = random_frame(12, 20, 9);
    const int w = frame.cols;
    // An output pixel reads the input at its own position plus the displacement, so dx = 2 shows
    // the picture shifted to the left.
    const cv::Mat two(frame.size(), CV_32FC1, cv::Scalar(2.0f)), zero(frame.size(), CV_32FC1, cv::Scalar(0.0f));
    const cv::Mat out = apply_boil(frame, two, zero, cv::Mat(), 0.0);
    for (int x = 0; x < w - 2; ++x) EXPECT_TRUE(identical(out.col(x), frame.col(x + 2))) << x;
    // With w = 20, column 18 reads 20, which mirrors to 19, and column 19 reads 21, which mirrors
    // to 18. The border column is therefore used twice and not skipped as the mirror axis.
    EXPECT_TRUE(identical(out.col(w - 2), frame.col(w - 1)));
    EXPECT_TRUE(identical(out.col(w - 1), frame.col(w - 2)));
    // And upwards: dy = -1 shows the row above, the first row mirrored.
    const cv::Mat up = apply_boil(frame, zero, cv::Mat(frame.size(), CV_32FC1, cv::Scalar(-1.0f)), cv::Mat(), 0.0);
    // Row 0 reads row -1, which mirrors back to row 0.
    EXPECT_TRUE(identical(up.row(0), frame.row(0)));
    EXPECT_TRUE(identical(up.row(5), frame.row(4)));
}

// The share of the displacement a pixel gets is (1 - edge_blend) + edge_blend * edge: 0.4 for edge
// 0 and blend 0.6, and 1 for edge 1.
TEST(Boil, EdgeWeightingScalesTheDisplacement) {
    const cv::Mat frame = random_frame(40, 50, 4);
    const auto maps = generate_varied_displacements(40, 50, 6, 3, 0.8, 1, 0.3, BlendType::saw, 3);
    const cv::Mat& dx = maps[0].first;
    const cv::Mat& dy = maps[0].second;
    // A flat frame's edge map is 0, so with edge_blend 0.6 every pixel moves by 0.4.
    const cv::Mat no_edges(frame.size(), CV_32FC1, cv::Scalar(0.0f));
    // Multiplying by 1.0 makes new matrices. A plain Mat copy would share its data with the maps,
    // and the loop below would scale those too.
    cv::Mat dx4 = dx * 1.0, dy4 = dy * 1.0;
    // Scaled element by element with the float 0.4f, because the warped frames are compared
    // exactly and a factor rounded differently could change pixels.
    for (cv::Mat* m : {&dx4, &dy4})
        for (auto it = m->begin<float>(); it != m->end<float>(); ++it) *it = *it * 0.4f;
    EXPECT_TRUE(identical(apply_boil(frame, dx, dy, no_edges, 0.6), apply_boil(frame, dx4, dy4, cv::Mat(), 0.0)));
    // Full edges with edge_blend 0.6 move fully.
    const cv::Mat full(frame.size(), CV_32FC1, cv::Scalar(1.0f));
    EXPECT_TRUE(identical(apply_boil(frame, dx, dy, full, 0.6), apply_boil(frame, dx, dy, cv::Mat(), 0.0)));
    // edge_blend 0 or below: the edge map is not read at all.
    const cv::Mat edges = detect_color_edges(frame, 0.7);
    for (double blend : {0.0, -0.5}) {
        // An empty map in place of the real one gives the same frame, which shows that its content
        // has no influence.
        EXPECT_TRUE(identical(apply_boil(frame, dx, dy, edges, blend), apply_boil(frame, dx, dy, cv::Mat(), blend)));
        // A negative blend acts as 0 and does not push the weight beyond 1: the plain version is
        // called with 0.0 for both values.
        EXPECT_TRUE(identical(apply_boil(frame, dx, dy, edges, blend), reference_boil(frame, dx, dy, edges, 0.0)));
    }
}

TEST(LineBoilStages, LeaveTheirInputsUnchanged) {
    const cv::Mat frame = random_frame(48, 64, 11);
    // Deep copies, here and for the maps below. Plain Mat assignment shares the pixels, and a
    // stage that wrote to its input would change the "copy" along with it.
    const cv::Mat frame_copy = frame.clone();
    const cv::Mat edges = detect_color_edges(frame, 0.7);
    EXPECT_TRUE(identical(frame, frame_copy));
    const auto maps = generate_varied_displacements(48, 64, 6, 3, 0.8, 1);
    const cv::Mat dx = maps[0].first.clone(), dy = maps[0].second.clone(), e = edges.clone();
    const cv::Mat out = apply_boil(frame, maps[0].first, maps[0].second, edges, 0.6);
    // The result must have a buffer of its own, since callers go on using the input frame.
    EXPECT_NE(out.data, frame.data);
    EXPECT_TRUE(identical(frame, frame_copy));
    EXPECT_TRUE(identical(maps[0].first, dx));
    EXPECT_TRUE(identical(maps[0].second, dy));
    EXPECT_TRUE(identical(edges, e));
}

// The production stages against the plain version, on real decoded frames of
// several sizes (odd ones included), with the rows split over 1 to 8 threads.
struct ClipCase {
    ClipSpec spec;
};

// Two codecs, and sizes that are even in some clips and odd in others. Later tests take entry 1,
// the 321x179 clip, by its position, so changing the order changes what they cover.
std::vector<ClipSpec> clip_specs() {
    return {
        {.width = 320, .height = 240, .frames = 3, .pattern = "testsrc2"},
        {.width = 321, .height = 179, .frames = 3, .pattern = "mandelbrot", .codec = "mpeg4"},
        {.width = 160, .height = 90, .frames = 3, .pattern = "smptebars"},
        {.width = 97, .height = 33, .frames = 3, .pattern = "testsrc", .codec = "mpeg4"},
    };
}

// Sets OpenCV's thread count for one scope. The count belongs to the whole process, so the
// destructor puts the old one back, also when a failed ASSERT leaves the test early. The old count
// is read in the initialiser list, before the constructor body changes it.
class ThreadCount {
public:
    explicit ThreadCount(int n) : saved_(cv::getNumThreads()) { cv::setNumThreads(n); }
    ~ThreadCount() { cv::setNumThreads(saved_); }

private:
    int saved_;
};

TEST(LineBoilExact, EdgesEqualThePlainVersion) {
    for (const auto& spec : clip_specs()) {
        for (const cv::Mat& frame : clip_frames(spec, 2)) {
            // Includes -0.5, where the map is all ones, and 7.0, far above the usual values.
            for (double sensitivity : {0.1, 0.7, 1.0, 0.33, -0.5, 7.0}) {
                SCOPED_TRACE(spec.pattern + " " + std::to_string(frame.cols) + "x" +
                             std::to_string(frame.rows) + " sensitivity " + std::to_string(sensitivity));
                ASSERT_TRUE(identical(detect_color_edges(frame, sensitivity),
                                      reference_color_edges(frame, sensitivity)));
            }
        }
    }
    // Shapes of one or a few pixels, where a filter reaches past the border almost everywhere,
    // plus single rows and columns.
    for (cv::Size size : {cv::Size(1, 1), cv::Size(7, 1), cv::Size(1, 7), cv::Size(2, 2),
                          cv::Size(5, 3), cv::Size(3, 40), cv::Size(300, 17)}) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
        const cv::Mat frame = random_frame(size.height, size.width, 5);
        ASSERT_TRUE(identical(detect_color_edges(frame, 0.7), reference_color_edges(frame, 0.7)));
    }
}

TEST(LineBoilExact, DisplacementsEqualThePlainVersion) {
    struct Setting {
        int region, shift;
        double randomness, chunkiness;
    };
    // Chosen to reach different paths: jitter for noise in the first, second and last entry, and
    // randomness 0 with the largest chunkiness in the third.
    const Setting settings[] = {{6, 3, 0.8, 0.7}, {2, 10, 1.0, 0.0}, {32, 1, 0.0, 1.0}, {9, 5, 0.4, 0.3}};
    for (cv::Size size : {cv::Size(321, 179), cv::Size(64, 48)}) {
        for (const auto& s : settings) {
            for (BlendType blend : ALL_BLENDS) {
                SCOPED_TRACE(std::string(blend_type_name(blend)) + " region " + std::to_string(s.region) + " at " +
                             std::to_string(size.width) + "x" + std::to_string(size.height));
                // Here the plain version gets the blend by name and chooses stretch, kernel and
                // jitter itself. The earlier blend tests hand it those choices, so the two kinds
                // of test check different things.
                ASSERT_TRUE(identical(
                    generate_varied_displacements(size.height, size.width, s.region, s.shift,
                                                  s.randomness, 3, s.chunkiness, blend, 42),
                    reference_displacements(size.height, size.width, s.region, s.shift,
                                            s.randomness, 3, s.chunkiness,
                                            std::string(blend_type_name(blend)), 42)));
            }
        }
    }
}

TEST(LineBoilExact, WarpEqualsThePlainVersion) {
    for (const auto& spec : clip_specs()) {
        const auto frames = clip_frames(spec, 2);
        const int h = frames[0].rows, w = frames[0].cols;
        // One list serves both frames, because frames of one clip share a size. Chunkiness 0.3
        // with randomness 0.8 gives noise with jitter, so displacements vary from pixel to pixel.
        const auto maps = generate_varied_displacements(h, w, 6, 4, 0.8, 2, 0.3, BlendType::noise, 42);
        for (const cv::Mat& frame : frames) {
            const cv::Mat edges = detect_color_edges(frame, 0.7);
            // 1.7 and -0.2 lie outside 0 to 1 and must still agree with the plain version.
            for (double blend : {0.0, 0.6, 1.0, 1.7, -0.2}) {
                SCOPED_TRACE(spec.pattern + " edge_blend " + std::to_string(blend));
                for (const auto& [dx, dy] : maps)
                    ASSERT_TRUE(identical(apply_boil(frame, dx, dy, edges, blend),
                                          reference_boil(frame, dx, dy, edges, blend)));
            }
        }
    }
}

// boil_frame finds the edges and warps in one call; it must return the bits that
// detect_color_edges followed by apply_boil gives, and fail where they fail.
TEST(LineBoilExact, OnePassBoilEqualsEdgesThenWarp) {
    const auto frames = clip_frames(clip_specs()[1], 2);
    const int h = frames[0].rows, w = frames[0].cols;
    const auto maps = generate_varied_displacements(h, w, 6, 3, 0.8, 1, 0.7, BlendType::noise, 42);
    // References into maps, which has to stay alive and unchanged as long as dx and dy are used.
    const auto& [dx, dy] = maps[0];
    for (const cv::Mat& frame : frames) {
        for (double sensitivity : {0.7, 0.1, -0.5}) {
            // At 0.0 and -1.0 the edges have no weight, so a pass that skips finding them must
            // still give the same frame.
            for (double blend : {0.6, 1.0, 0.0, -1.0, 2.5}) {
                SCOPED_TRACE("sensitivity " + std::to_string(sensitivity) + " edge_blend " + std::to_string(blend));
                ASSERT_TRUE(identical(boil_frame(frame, dx, dy, sensitivity, blend),
                                      apply_boil(frame, dx, dy, detect_color_edges(frame, sensitivity), blend)));
            }
        }
    }
    // The same failures as the two calls, also when the edge map is not needed.
    EXPECT_THROW(boil_frame(frames[0], dx, dy, -0.1, 0.0), std::invalid_argument);
    EXPECT_THROW(boil_frame(frames[0], dx, dy, -0.1, 0.6), std::invalid_argument);
    // One row too many; it stands in for dx and then for dy, the second time with blend 0.0, so
    // the size check can't depend on the edges being needed.
    const cv::Mat other(h + 1, w, CV_32FC1, cv::Scalar(0.0f));
    EXPECT_THROW(boil_frame(frames[0], other, dy, 0.7, 0.6), std::invalid_argument);
    EXPECT_THROW(boil_frame(frames[0], dx, other, 0.7, 0.0), std::invalid_argument);
    EXPECT_THROW(boil_frame(cv::Mat(), dx, dy, 0.7, 0.6), std::invalid_argument);
    // Tiny frames.
    for (cv::Size size : {cv::Size(1, 1), cv::Size(9, 1), cv::Size(1, 9), cv::Size(5, 20)}) {
        const cv::Mat frame = random_frame(size.height, size.width, 3);
        // Region 1 with chunkiness 0.0 gives E 1, about one cell per pixel, though the grid keeps
        // at least two cells a side even for a 1x1 frame.
        const auto small = generate_varied_displacements(size.height, size.width, 1, 2, 0.8, 1, 0.0, BlendType::noise, 1);
        EXPECT_TRUE(identical(boil_frame(frame, small[0].first, small[0].second, 0.7, 0.6),
                              reference_boil(frame, small[0].first, small[0].second,
                                             reference_color_edges(frame, 0.7), 0.6)));
    }
}

// The expected results come from the plain version and are made once, before any thread count is
// changed, so each count is held against the same maps and frame.
TEST(LineBoilExact, ResultsDoNotDependOnTheNumberOfThreads) {
    const cv::Mat frame = clip_frames(clip_specs()[1], 1)[0];
    const int h = frame.rows, w = frame.cols;
    const cv::Mat edges = reference_color_edges(frame, 0.7);
    const auto maps = reference_displacements(h, w, 6, 3, 0.8, 2, 0.7, "sine", 42);
    const cv::Mat warped = reference_boil(frame, maps[1].first, maps[1].second, edges, 0.6);
    // The frame has 179 rows, which 2, 3 and 8 do not divide, so the rows can't be split evenly.
    for (int threads : {1, 2, 3, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        // Lives for one pass of the loop, so the old count is back before the next one is set.
        ThreadCount count(threads);
        EXPECT_TRUE(identical(detect_color_edges(frame, 0.7), edges));
        EXPECT_TRUE(identical(generate_varied_displacements(h, w, 6, 3, 0.8, 2, 0.7, BlendType::sine, 42), maps));
        EXPECT_TRUE(identical(apply_boil(frame, maps[1].first, maps[1].second, edges, 0.6), warped));
    }
}

// The three stages are checked in order, each with ASSERT. The warp reuses edges and maps already
// shown to be equal, so a failure in the last check points at the warp alone.
TEST(LineBoilExact, FullHdFrame) {
    const cv::Mat frame = clip_frames({.width = 1920, .height = 1080, .frames = 1, .pattern = "testsrc2"}, 1)[0];
    const cv::Mat edges = detect_color_edges(frame, 0.7);
    ASSERT_TRUE(identical(edges, reference_color_edges(frame, 0.7)));
    const auto maps = generate_varied_displacements(1080, 1920, 6, 3, 0.8, 2, 0.7, BlendType::noise, 42);
    ASSERT_TRUE(identical(maps, reference_displacements(1080, 1920, 6, 3, 0.8, 2, 0.7, "noise", 42)));
    ASSERT_TRUE(identical(apply_boil(frame, maps[1].first, maps[1].second, edges, 0.6),
                          reference_boil(frame, maps[1].first, maps[1].second, edges, 0.6)));
}

}  // namespace
}  // namespace qm::test
