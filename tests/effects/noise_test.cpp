// Noise overlay: frame seeds, style sizes, scanline placement, the density
// mask, the overlay's truncation, determinism, and bit-for-bit agreement with
// the plain reference.
#include "effects/noise.h"

#include <climits>
#include <cmath>
#include <limits>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "effects/rng.h"
#include "effects/settings.h"
#include "tests/effects/reference_ca_noise.h"

namespace qm {
namespace {

using test::reference_noise_frame;
using test::reference_noise_overlay;

// Each of these names must map to a style that yields a field: the looping tests dereference the
// result or assert that it is present. "none" is therefore left out and tested separately.
const char* const STYLES[] = {"grain_fine",  "grain_medium",  "grain_coarse",  "static",
                              "perlin_fine", "perlin_medium", "perlin_coarse", "scanlines"};

// The order of the checks matters: cv::norm raises an error on mats of different size or type, so
// both are compared first and a mismatch simply gives false. NORM_INF is the largest absolute
// difference, so one differing element is enough to fail.
bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// Height comes before width here, as in generate_noise_frame, while cv::Size and cv::Rect take the
// width first. The upper bound of a uniform fill is exclusive, so 256 gives bytes from 0 to 255,
// and the same seed repeats the same frame.
cv::Mat random_frame(int h, int w, int seed) {
    cv::Mat frame(h, w, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    return frame;
}

// The expected seeds follow one rule: multiply frame by speed, then by 1000, cut toward zero, and
// take the non-negative remainder mod 2^31. Frame 3 at 0.3 gives 899.99..., which is cut to 899,
// and frame -3 gives -899, which wraps to 2147482749.
TEST(NoiseSeed, FollowsTheFrameIndexAndSpeed) {
    struct Case {
        int frame;
        double speed;
        std::uint32_t seed;
    };
    // The large expectations are computed in 64 bits because their products do not fit an int.
    // INT_MIN at speed 4 is a multiple of 2^31 and so comes out as 0, while INT_MAX at speed 1
    // lands 1000 below 2^31.
    const Case cases[] = {
        {3, 0.3, 899},  // the product comes out just under 900
        {3, 0.25, 750},
        {0, 1.0, 0},
        {1, 1.0, 1000},
        {2, 1.0, 2000},
        {4, 0.25, 1000},
        {7, 0.0, 0},
        {-1, 1.0, 2147483648u - 1000},  // non-negative remainder
        {-3, 0.3, 2147483648u - 899},   // truncated toward zero first
        {2147483, 1.0, 2147483000},
        {2147484, 1.0, 352},  // 2147484000 - 2^31
        {INT_MAX, 1.0, static_cast<std::uint32_t>((2147483647LL * 1000) % 2147483648LL)},
        {INT_MIN, 4.0,
         static_cast<std::uint32_t>((((-2147483648LL * 4000) % 2147483648LL) + 2147483648LL) %
                                    2147483648LL)},
        {1, 1e15, static_cast<std::uint32_t>(1000000000000000000LL % 2147483648LL)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(noise_frame_seed(c.frame, c.speed), c.seed) << c.frame << " " << c.speed;
}

// Infinity and NaN have no remainder, so the seed falls back to 0 instead of reaching a
// float-to-integer conversion, which would be undefined for them.
TEST(NoiseSeed, ProductsBeyondDoubleRangeGiveSeedZero) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(noise_frame_seed(5, inf), 0u);
    EXPECT_EQ(noise_frame_seed(-5, inf), 0u);
    // Zero times infinity is NaN, not 0, so frame 0 needs the same fallback as the other frames.
    EXPECT_EQ(noise_frame_seed(0, inf), 0u);
    EXPECT_EQ(noise_frame_seed(5, nan), 0u);
    // Here frame times speed already overflows, at about 2.1e315; in the next case only the factor
    // 1000 pushes the value past the double range.
    EXPECT_EQ(noise_frame_seed(INT_MAX, 1e306), 0u);
    EXPECT_EQ(noise_frame_seed(1, 1e306), 0u);  // finite product, infinite times 1000
    // A huge finite product is an exact integer: its remainder mod 2^31 is 0.
    EXPECT_EQ(noise_frame_seed(1, 1e300), 0u);
}

TEST(NoiseSeed, DrivesTheFieldsDraws) {
    // Frame 1 at speed 1 has seed 1000; the published normal draws for
    // seed 1000 appear unchanged (within [-1, 1]) in the first row of a
    // "grain_fine" field at scale 1, scaled by intensity and 255.
    const auto field = generate_noise_frame(4, 8, noise_type_from_name("grain_fine"), 0.5, 1.0, 1.0, 1, 1.0);
    // The assertion must come before the reads below, since dereferencing an empty optional is
    // undefined.
    ASSERT_TRUE(field);
    const double normals[] = {-0.8044583035248052, 0.3209315470898572, -0.025482880472072204,
                              0.6443238284268146, -0.3007966727870205};
    // These five draws lie inside [-1, 1], and grain_fine has neither blur at scale 1 nor mask at
    // density 1, so nothing but the scaling touches them. The first becomes about -0.80446 * 127.5
    // = -102.57. Narrowing to float before scaling is what allows an exact comparison.
    for (int x = 0; x < 5; ++x)
        EXPECT_EQ(field->at<float>(0, x), static_cast<float>(normals[x]) * 0.5f * 255.0f) << x;
}

TEST(NoiseSeed, GrainBeyondOneClipsToFullStrength) {
    // Seed 0 (frame 0) draws 1.764... first: clipped to 1, it adds 127.5
    // levels at intensity 0.5.
    const auto field = generate_noise_frame(2, 3, noise_type_from_name("grain_fine"), 0.5, 1.0, 1.0, 0, 1.0);
    ASSERT_TRUE(field);
    EXPECT_EQ(field->at<float>(0, 0), 127.5f);
    EXPECT_EQ(field->at<float>(0, 1), static_cast<float>(0.4001572083672233) * 0.5f * 255.0f);

    const cv::Mat frame(2, 3, CV_8UC3, cv::Scalar(100, 50, 200));
    const cv::Mat out = apply_noise_overlay(frame, field);
    // The three channels get the same 127.5: 100 becomes 227.5 and is cut to 227, 50 becomes 177,
    // and 200 becomes 327.5 and is clipped to 255.
    EXPECT_EQ(out.at<cv::Vec3b>(0, 0), cv::Vec3b(227, 177, 255));
}

// The grain, static and scanline sizes grow with scale, but the perlin grid steps and kernels
// shrink: the perlin_fine step goes 32, 16, 10, 8 and then stays at its lower bound of 8.
TEST(NoiseSizes, GrowWithScaleAtThePagesScales) {
    struct Row {
        double scale;
        int fine_k, medium_b, coarse_b, static_b;
        int pf_g, pf_k, pm_g, pm_k, pc_g, pc_k;
        int spacing;
    };
    // The rows fit simple products cut to an integer. At scale 1.5 grain_medium has 2 * 1.5 = 3,
    // perlin_fine has 16 / 1.5 = 10.67, so 10, and its kernel is 8 / 1.5 = 5.33, so 5. Even kernel
    // sizes go up to the next odd number, as 8 / 1.0 = 8 gives 9. At scale 4 the perlin_coarse
    // kernel is held at 11, where 32 / 4 would give 9.
    const Row rows[] = {
        // scale, grain_fine k, grain_medium b, grain_coarse b, static b,
        // perlin_fine g k, perlin_medium g k, perlin_coarse g k, spacing
        {0.5, 0, 1, 2, 1, 32, 17, 64, 33, 128, 65, 2},
        {1.0, 0, 2, 4, 1, 16, 9, 32, 17, 64, 33, 4},
        {1.5, 3, 3, 6, 1, 10, 5, 21, 11, 42, 21, 6},
        {2.0, 5, 4, 8, 2, 8, 5, 16, 9, 32, 17, 8},
        {4.0, 9, 8, 16, 4, 8, 3, 16, 5, 32, 11, 16},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.scale);
        // A kernel of 0 stands for no blur, which is why grain_fine at scale 1 shows its raw
        // draws.
        EXPECT_EQ(noise_sizes(noise_type_from_name("grain_fine"), r.scale).kernel, r.fine_k);
        EXPECT_EQ(noise_sizes(noise_type_from_name("grain_fine"), r.scale).grid_step, 1);
        EXPECT_EQ(noise_sizes(noise_type_from_name("grain_medium"), r.scale).grid_step, r.medium_b);
        EXPECT_EQ(noise_sizes(noise_type_from_name("grain_medium"), r.scale).kernel, 0);
        EXPECT_EQ(noise_sizes(noise_type_from_name("grain_coarse"), r.scale).grid_step, r.coarse_b);
        EXPECT_EQ(noise_sizes(noise_type_from_name("grain_coarse"), r.scale).kernel, 3);
        EXPECT_EQ(noise_sizes(noise_type_from_name("static"), r.scale).grid_step, r.static_b);
        EXPECT_EQ(noise_sizes(noise_type_from_name("static"), r.scale).kernel, 0);
        EXPECT_EQ(noise_sizes(noise_type_from_name("perlin_fine"), r.scale).grid_step, r.pf_g);
        EXPECT_EQ(noise_sizes(noise_type_from_name("perlin_fine"), r.scale).kernel, r.pf_k);
        EXPECT_EQ(noise_sizes(noise_type_from_name("perlin_medium"), r.scale).grid_step, r.pm_g);
        EXPECT_EQ(noise_sizes(noise_type_from_name("perlin_medium"), r.scale).kernel, r.pm_k);
        EXPECT_EQ(noise_sizes(noise_type_from_name("perlin_coarse"), r.scale).grid_step, r.pc_g);
        EXPECT_EQ(noise_sizes(noise_type_from_name("perlin_coarse"), r.scale).kernel, r.pc_k);
        EXPECT_EQ(noise_sizes(noise_type_from_name("scanlines"), r.scale).spacing, r.spacing);
    }
    // The static step is cut, not rounded: 1.9 still gives 1, and the step changes only on
    // reaching 2.0.
    EXPECT_EQ(noise_sizes(noise_type_from_name("static"), 1.9).grid_step, 1);
    EXPECT_EQ(noise_sizes(noise_type_from_name("static"), 2.0).grid_step, 2);
    // Twice 1.2 is 2.4, cut to 2 and then raised to the odd size 3.
    EXPECT_EQ(noise_sizes(noise_type_from_name("grain_fine"), 1.2).kernel, 3);  // odd(2)
}

// A product with a scale of zero or less would give a step of 0 or below, so a lower bound has to
// take over: 1 for the grain and static steps and 2 for the scanline spacing.
TEST(NoiseSizes, ZeroAndNegativeScalesGiveTheSmallestSizes) {
    for (double scale : {0.0, -0.0, -1.0, -1e300}) {
        SCOPED_TRACE(scale);
        EXPECT_EQ(noise_sizes(noise_type_from_name("grain_fine"), scale).kernel, 0);
        EXPECT_EQ(noise_sizes(noise_type_from_name("grain_medium"), scale).grid_step, 1);
        EXPECT_EQ(noise_sizes(noise_type_from_name("grain_coarse"), scale).grid_step, 1);
        EXPECT_EQ(noise_sizes(noise_type_from_name("static"), scale).grid_step, 1);
        EXPECT_EQ(noise_sizes(noise_type_from_name("scanlines"), scale).spacing, 2);
    }
    // Zero is missing from this list because the perlin styles divide by the scale and refuse it.
    // A negative scale gives a negative or zero quotient, which the lower bounds replace.
    for (double scale : {-0.5, -4.0, -1e300}) {
        SCOPED_TRACE(scale);
        EXPECT_EQ(noise_sizes(noise_type_from_name("perlin_fine"), scale).grid_step, 8);
        EXPECT_EQ(noise_sizes(noise_type_from_name("perlin_fine"), scale).kernel, 3);
        EXPECT_EQ(noise_sizes(noise_type_from_name("perlin_medium"), scale).grid_step, 16);
        EXPECT_EQ(noise_sizes(noise_type_from_name("perlin_medium"), scale).kernel, 5);
        EXPECT_EQ(noise_sizes(noise_type_from_name("perlin_coarse"), scale).grid_step, 32);
        EXPECT_EQ(noise_sizes(noise_type_from_name("perlin_coarse"), scale).kernel, 11);
    }
}

// The refused ends are opposite: grain_fine's kernel grows with the scale, so a huge scale throws,
// while the perlin kernels grow as the scale nears zero, so a tiny one throws.
TEST(NoiseSizes, PerlinAtScaleZeroAndAbsurdKernelsAreRefused) {
    for (const char* style : {"perlin_fine", "perlin_medium", "perlin_coarse"}) {
        EXPECT_THROW(noise_sizes(noise_type_from_name(style), 0.0), std::invalid_argument) << style;
        EXPECT_THROW(noise_sizes(noise_type_from_name(style), -0.0), std::invalid_argument) << style;
        // The refusal must also reach callers that only ask for a field, here with a non-zero
        // intensity.
        EXPECT_THROW(generate_noise_frame(8, 8, noise_type_from_name(style), 0.3, 0.0, 1.0, 0, 1.0),
                     std::invalid_argument)
            << style;
        EXPECT_THROW(noise_sizes(noise_type_from_name(style), 1e-300), std::invalid_argument) << style;  // kernel
    }
    EXPECT_THROW(noise_sizes(noise_type_from_name("grain_fine"), 1e300), std::invalid_argument);
    EXPECT_THROW(noise_sizes(noise_type_from_name("grain_fine"), std::numeric_limits<double>::infinity()),
                 std::invalid_argument);
    // Huge grid steps are harmless: one grid cell for the whole frame.
    EXPECT_EQ(noise_sizes(noise_type_from_name("grain_medium"), 1e300).grid_step, INT_MAX);
    // Dividing by infinity gives 0, so the ordinary lower bound of 8 applies and nothing is
    // thrown.
    EXPECT_EQ(noise_sizes(noise_type_from_name("perlin_fine"), std::numeric_limits<double>::infinity()).grid_step, 8);
    // This runs the INT_MAX step through the whole field, with grain_coarse's blur and a density
    // mask on top, to show that later arithmetic on the step copes with it.
    const auto field = generate_noise_frame(9, 11, noise_type_from_name("grain_coarse"), 0.3, 1e300, 0.5, 2, 1.0);
    ASSERT_TRUE(field);
    EXPECT_EQ(field->size(), cv::Size(11, 9));
}

// Rows of a scanline field that carry a line: with density 1 and a positive
// intensity, the rows between lines sit at exactly -0.5 * intensity * 255.
std::vector<int> line_rows(const cv::Mat& field, float between) {
    std::vector<int> rows;
    for (int y = 0; y < field.rows; ++y) {
        // A scanline row must hold one value across its width, so equal minimum and maximum prove
        // it constant and either one can stand for the row. EXPECT is used because ASSERT macros
        // cannot appear in a function that returns a value.
        double lo, hi;
        cv::minMaxLoc(field.row(y), &lo, &hi);
        EXPECT_EQ(lo, hi) << "row " << y << " is not constant";
        // An exact comparison is enough to tell the rows apart: at density 1 and positive
        // intensity lines sit at 0 or above, while the rows between them are negative.
        if (static_cast<float>(lo) != between) rows.push_back(y);
    }
    return rows;
}

// The first line sits at frame times speed, rounded down and wrapped to the spacing. Frame 7 at
// 0.25 is 1.75, so row 1. Frame -6 at 0.25 is -1.5, which goes down to -2 and wraps to row 2 of 4.
// The seed differs here, as it cuts negative products toward zero.
TEST(Scanlines, LinesSitAtTheOffsetAndMoveWithSpeed) {
    // This is -63.75, which a float holds exactly, so line_rows can compare against it without a
    // tolerance.
    const float between = -0.5f * 0.5f * 255.0f;
    auto rows_from = [](int first, int spacing, int h) {
        std::vector<int> rows;
        for (int y = first; y < h; y += spacing) rows.push_back(y);
        return rows;
    };
    struct Case {
        int frame;
        double speed;
        double scale;
        int first;
        int spacing;
    };
    // At speed 4 and spacing 4 the lines move a full period per frame and seem to stand still.
    // Scale 2 widens the spacing to 8, so frame 5 keeps its offset of 5 instead of wrapping to 1.
    const Case cases[] = {
        {5, 1.0, 1.0, 1, 4},   {0, 1.0, 1.0, 0, 4},  {6, 1.0, 1.0, 2, 4},   {0, 4.0, 1.0, 0, 4},
        {1, 4.0, 1.0, 0, 4},   {7, 4.0, 1.0, 0, 4},  {3, 0.25, 1.0, 0, 4},  {4, 0.25, 1.0, 1, 4},
        {7, 0.25, 1.0, 1, 4},  {8, 0.25, 1.0, 2, 4}, {15, 0.25, 1.0, 3, 4}, {16, 0.25, 1.0, 0, 4},
        {9, 0.0, 1.0, 0, 4},   {-1, 1.0, 1.0, 3, 4}, {5, 1.0, 2.0, 5, 8},   {3, 1.0, 0.5, 1, 2},
        {3, 1.5, 1.0, 0, 4},   {1, 2.7, 1.0, 2, 4},  {-3, 0.5, 1.0, 2, 4},  {-1, 0.25, 1.0, 3, 4},
        {-6, 0.25, 1.0, 2, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "frame " << c.frame << " speed " << c.speed << " scale " << c.scale);
        const auto field =
            generate_noise_frame(24, 5, noise_type_from_name("scanlines"), 0.5, c.scale, 1.0, c.frame, c.speed);
        ASSERT_TRUE(field);
        EXPECT_EQ(line_rows(*field, between), rows_from(c.first, c.spacing, 24));
    }
}

TEST(Scanlines, LineValuesAndDensity) {
    // Density 1: lines are lifted by 0 to 63.75 levels at intensity 0.5.
    const auto field = generate_noise_frame(40, 3, noise_type_from_name("scanlines"), 0.5, 1.0, 1.0, 2, 1.0);
    ASSERT_TRUE(field);
    for (int y = 2; y < 40; y += 4) {
        EXPECT_GE(field->at<float>(y, 0), 0.0f);
        EXPECT_LT(field->at<float>(y, 0), 63.75f);
    }
    // Density 0 darkens every row evenly.
    const auto flat = generate_noise_frame(12, 3, noise_type_from_name("scanlines"), 0.5, 1.0, 0.0, 2, 1.0);
    ASSERT_TRUE(flat);
    // With density 0 the line rows get no lift and equal the rows between them, so the field is
    // one constant.
    EXPECT_TRUE(same(*flat, cv::Mat(12, 3, CV_32F, cv::Scalar(-63.75))));
}

TEST(NoiseField, NoneZeroIntensityAndUnknownStylesGiveNoField) {
    // Names must match exactly: "Static" fails on its capital, and "grain" and "perlin" lack a
    // size. An unknown name ends in an empty optional, not in an exception.
    for (const char* style : {"none", "grain", "", "Static", "perlin"})
        EXPECT_FALSE(generate_noise_frame(8, 8, noise_type_from_name(style), 0.3, 1.0, 1.0, 3, 1.0)) << style;
    for (const char* style : STYLES) {
        EXPECT_FALSE(generate_noise_frame(8, 8, noise_type_from_name(style), 0.0, 1.0, 1.0, 3, 1.0)) << style;
        // Zero intensity is decided before the sizes: the perlin styles would throw at scale 0,
        // yet here they just return no field. Negative zero counts as zero too.
        EXPECT_FALSE(generate_noise_frame(8, 8, noise_type_from_name(style), -0.0, 0.0, 1.0, 3, 1.0)) << style;
    }
    const cv::Mat frame = random_frame(8, 8, 1);
    const cv::Mat out = apply_noise_overlay(frame, std::nullopt);
    // Equal data pointers mean that the result shares the frame's pixels and is not a copy, so a
    // caller that writes to it changes the frame as well.
    EXPECT_EQ(out.data, frame.data);
}

TEST(NoiseField, HasTheFrameSizeAndStaysInRange) {
    for (const char* style : STYLES) {
        // A negative intensity is valid and flips the sign of the noise, so the bounds use its
        // absolute value: 63.75 levels for -0.25.
        for (double intensity : {0.5, -0.25}) {
            const auto field = generate_noise_frame(37, 29, noise_type_from_name(style), intensity, 1.3, 0.7, 4, 1.0);
            ASSERT_TRUE(field) << style;
            EXPECT_EQ(field->size(), cv::Size(29, 37));
            EXPECT_EQ(field->type(), CV_32FC1);
            double lo, hi;
            cv::minMaxLoc(*field, &lo, &hi);
            EXPECT_GE(lo, -255.0 * std::abs(intensity)) << style;
            EXPECT_LE(hi, 255.0 * std::abs(intensity)) << style;
        }
    }
}

TEST(NoiseField, SameArgumentsGiveIdenticalFieldsOnAnyThread) {
    std::vector<cv::Mat> alone;
    for (const char* style : STYLES)
        for (int frame = 0; frame < 3; ++frame)
            alone.push_back(*generate_noise_frame(45, 38, noise_type_from_name(style), 0.4, 1.5, 0.6, frame, 0.75));

    // Each thread appends only to its own vector and both are joined before the results are read,
    // so no lock is needed. Only state shared inside the generator could make the fields differ.
    std::vector<cv::Mat> results[2];
    auto run = [&](int t) {
        for (const char* style : STYLES)
            for (int frame = 0; frame < 3; ++frame)
                results[t].push_back(
                    *generate_noise_frame(45, 38, noise_type_from_name(style), 0.4, 1.5, 0.6, frame, 0.75));
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    for (int t = 0; t < 2; ++t) {
        ASSERT_EQ(results[t].size(), alone.size());
        // Fields are stored by style and then by frame, so a failure at index 7 means the third
        // style, grain_coarse, at frame 1.
        for (std::size_t i = 0; i < alone.size(); ++i)
            EXPECT_TRUE(same(results[t][i], alone[i])) << i;
    }
}

TEST(NoiseField, FramesDifferExceptAtSpeedZero) {
    for (const char* style : STYLES) {
        SCOPED_TRACE(style);
        const auto f0 = generate_noise_frame(30, 30, noise_type_from_name(style), 0.4, 1.0, 1.0, 0, 1.0);
        const auto f1 = generate_noise_frame(30, 30, noise_type_from_name(style), 0.4, 1.0, 1.0, 1, 1.0);
        EXPECT_FALSE(same(*f0, *f1));
        // Speed 0 cancels the frame index, so frames 3 and 9 both have seed 0 and scanline offset
        // 0, the same as frame 0 at speed 1.
        const auto s3 = generate_noise_frame(30, 30, noise_type_from_name(style), 0.4, 1.0, 1.0, 3, 0.0);
        const auto s9 = generate_noise_frame(30, 30, noise_type_from_name(style), 0.4, 1.0, 1.0, 9, 0.0);
        EXPECT_TRUE(same(*s3, *s9));
        EXPECT_TRUE(same(*s3, *f0));
        // A speed that is not a finite number acts as seed 0 and offset 0.
        const auto odd = generate_noise_frame(30, 30, noise_type_from_name(style), 0.4, 1.0, 1.0, 4,
                                              std::numeric_limits<double>::quiet_NaN());
        EXPECT_TRUE(same(*odd, *f0));
    }
}

TEST(DensityMask, DrawsComeAfterTheFieldsOwnDraws) {
    // "static" at scale 1: h * w field draws, then h * w mask draws; a pixel
    // keeps its value where its mask draw is below density.
    const int h = 7, w = 9;
    const double density = 0.4;
    const auto full = generate_noise_frame(h, w, noise_type_from_name("static"), 0.5, 1.0, 1.0, 2, 1.0);
    const auto masked = generate_noise_frame(h, w, noise_type_from_name("static"), 0.5, 1.0, density, 2, 1.0);
    ASSERT_TRUE(full && masked);
    // The seed is frame 2 times speed 1 times 1000. The loop below discards the 63 draws that
    // belong to the field, so the next draw is the first one of the mask.
    Rng rng(2000);
    for (int i = 0; i < h * w; ++i) rng.uniform();
    int kept = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // The mask takes one draw per pixel, row by row, whether the pixel is kept or not.
            // Skipping a draw or walking by columns would shift the later decisions.
            const bool keep = rng.uniform() < density;
            EXPECT_EQ(masked->at<float>(y, x), keep ? full->at<float>(y, x) : 0.0f)
                << y << "," << x;
            kept += keep;
        }
    }
    // Both bounds are needed: a mask that kept or dropped the whole field would leave one side of
    // the comparison untested.
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, h * w);
}

TEST(DensityMask, IsTheLastStepOfTheStretchedGrainStyles) {
    // The mask leaves every value either as it was or 0, and at density 1
    // or more no mask is drawn.
    for (const char* style : {"grain_medium", "grain_coarse", "static", "grain_fine"}) {
        SCOPED_TRACE(style);
        // At scale 1 grain_fine has no blur, so its mask is the last step as well. At scale 2 a
        // blur follows the mask and changes the surviving values.
        const double scale = std::string(style) == "grain_fine" ? 1.0 : 2.0;
        const auto full = generate_noise_frame(33, 41, noise_type_from_name(style), 0.3, scale, 1.0, 5, 1.0);
        const auto over = generate_noise_frame(33, 41, noise_type_from_name(style), 0.3, scale, 1.7, 5, 1.0);
        const auto half = generate_noise_frame(33, 41, noise_type_from_name(style), 0.3, scale, 0.5, 5, 1.0);
        const auto none = generate_noise_frame(33, 41, noise_type_from_name(style), 0.3, scale, 0.0, 5, 1.0);
        EXPECT_TRUE(same(*full, *over));
        EXPECT_EQ(cv::countNonZero(*none), 0);
        int zeroed = 0;
        for (int y = 0; y < 33; ++y)
            for (int x = 0; x < 41; ++x) {
                const float v = half->at<float>(y, x);
                // A pixel counts as masked only if the full field was non-zero there; any other
                // pixel must equal the full field exactly.
                if (v == 0.0f && full->at<float>(y, x) != 0.0f)
                    ++zeroed;
                else
                    EXPECT_EQ(v, full->at<float>(y, x));
            }
        // About half of the 1353 pixels should be dropped; the limits of 338 and 1014 leave ample
        // room for the spread of the draws.
        EXPECT_GT(zeroed, 33 * 41 / 4);
        EXPECT_LT(zeroed, 33 * 41 * 3 / 4);
    }
}

TEST(DensityMask, FineGrainIsMaskedBeforeItsBlur) {
    // At scale 2 the blur spreads the surviving grain: few exact zeros remain.
    const auto half = generate_noise_frame(40, 40, noise_type_from_name("grain_fine"), 0.3, 2.0, 0.5, 5, 1.0);
    ASSERT_TRUE(half);
    // The comparison yields a mask that is non-zero where the field is 0, so this counts zeros. An
    // unblurred mask at density 0.5 would leave about 800 of the 1600 pixels at 0, far above the
    // limit of 80.
    EXPECT_LT(cv::countNonZero(*half == 0.0f), 40 * 40 / 20);
}

// The sum is clipped to 0..255 and cut, never rounded: 100 - 0.1 is 99.9 and gives 99, and 200 -
// 127.5 is 72.5 and gives 72. NaN must end as 0, so the clipping has to handle it explicitly or by
// the order of its comparisons.
TEST(Overlay, TruncatesAndClips) {
    struct Case {
        uchar pixel;
        float noise;
        uchar expected;
    };
    const Case cases[] = {
        {100, 0.9f, 100},
        {100, -0.1f, 99},
        {100, 0.0f, 100},
        {100, -0.9f, 99},
        {250, 10.0f, 255},
        {5, -10.0f, 0},
        {0, 0.5f, 0},
        {255, 0.99f, 255},
        {0, -0.0f, 0},
        {128, 127.5f, 255},
        {200, -127.5f, 72},
        {1, -1.0f, 0},
        {10, std::numeric_limits<float>::infinity(), 255},
        {10, -std::numeric_limits<float>::infinity(), 0},
        {10, std::numeric_limits<float>::quiet_NaN(), 0},
    };
    // The cases repeat along two rows wide enough for both the blocked and
    // the plain part of each row.
    const int n = static_cast<int>(std::size(cases));
    // With 15 cases and a width of 37, the second row starts at case 7, so the cases fall on
    // different columns in the two rows and meet different positions within a block.
    const int w = 37;
    cv::Mat frame(2, w, CV_8UC3);
    cv::Mat noise(2, w, CV_32F);
    for (int i = 0; i < 2 * w; ++i) {
        frame.at<cv::Vec3b>(i / w, i % w) = cv::Vec3b::all(cases[i % n].pixel);
        noise.at<float>(i / w, i % w) = cases[i % n].noise;
    }
    // A clone is needed because assigning a cv::Mat shares its pixels, and a change to the input
    // would then go unnoticed.
    const cv::Mat before = frame.clone();
    const cv::Mat out = apply_noise_overlay(frame, noise);
    for (int i = 0; i < 2 * w; ++i)
        EXPECT_EQ(out.at<cv::Vec3b>(i / w, i % w), cv::Vec3b::all(cases[i % n].expected))
            << int(cases[i % n].pixel) << " + " << cases[i % n].noise << " at " << i;
    EXPECT_TRUE(same(frame, before));
}

TEST(Overlay, AddsTheSameValueToAllThreeChannels) {
    const cv::Mat frame(3, 4, CV_8UC3, cv::Scalar(10, 20, 30));
    const cv::Mat noise(3, 4, CV_32F, cv::Scalar(5.5));
    const cv::Mat out = apply_noise_overlay(frame, noise);
    // With a field present the result must have its own buffer, unlike the call without a field,
    // which hands back the frame's pixels.
    EXPECT_NE(out.data, frame.data);
    EXPECT_TRUE(same(out, cv::Mat(3, 4, CV_8UC3, cv::Scalar(15, 25, 35))));
}

TEST(Overlay, FieldOfAnotherSizeIsRefused) {
    const cv::Mat frame = random_frame(10, 12, 1);
    // The swapped size has the same 120 pixels as the frame, so comparing totals alone would let
    // it through.
    EXPECT_THROW(apply_noise_overlay(frame, cv::Mat(12, 10, CV_32F, cv::Scalar(1))),
                 std::invalid_argument);
    EXPECT_THROW(apply_noise_overlay(frame, cv::Mat(10, 11, CV_32F, cv::Scalar(1))),
                 std::invalid_argument);
    // An empty mat is still a present field, so it is refused for its size; only std::nullopt
    // means that there is no noise.
    EXPECT_THROW(apply_noise_overlay(frame, cv::Mat()), std::invalid_argument);
}

// The previews keep a frame's noise before its intensity and lay it over at
// each new intensity: that must be the field's overlay to the last bit, for
// every style, at widths that leave a tail after the four-value steps.
TEST(NoisePattern, OverlaidAtAnIntensityIsTheFieldsOverlay) {
    // A width of 53 is 13 steps of four values plus one left over, so each row reaches the tail.
    const cv::Mat frame = random_frame(37, 53, 4);
    for (const char* style : STYLES) {
        for (double scale : {1.0, 2.5}) {
            for (double density : {1.0, 0.6}) {
                for (int index : {0, 7}) {
                    SCOPED_TRACE(std::string(style) + " scale " + std::to_string(scale) +
                                 " density " + std::to_string(density) + " frame " +
                                 std::to_string(index));
                    const NoiseType type = noise_type_from_name(style);
                    const auto pattern =
                        generate_noise_pattern(37, 53, type, scale, density, index, 1.5);
                    ASSERT_TRUE(pattern.has_value());
                    double lo = 0, hi = 0;
                    cv::minMaxLoc(*pattern, &lo, &hi);
                    // The pattern is the noise before scaling, so it stays within [-1, 1] whatever
                    // intensity is used later.
                    EXPECT_GE(lo, -1.0);
                    EXPECT_LE(hi, 1.0);
                    // Values such as 0.13 have no exact binary form, so both paths must round
                    // alike to agree. At 2.0 the noise can reach 510 levels, which brings clipping
                    // into play.
                    for (double intensity : {0.01, 0.13, 0.37, 0.5, 2.0}) {
                        const auto field = generate_noise_frame(37, 53, type, intensity, scale,
                                                                density, index, 1.5);
                        ASSERT_TRUE(field.has_value());
                        EXPECT_TRUE(same(apply_noise_overlay(frame, pattern, intensity),
                                         apply_noise_overlay(frame, field)))
                            << "intensity " << intensity;
                    }
                }
            }
        }
    }
}

TEST(NoisePattern, NoneAndIntensityZeroLeaveTheFrameAndFailuresAreTheFields) {
    const cv::Mat frame = random_frame(8, 8, 2);
    EXPECT_FALSE(generate_noise_pattern(8, 8, NoiseType::none, 1.0, 1.0, 0, 1.0).has_value());
    EXPECT_EQ(apply_noise_overlay(frame, std::nullopt, 0.3).data, frame.data);
    const auto pattern = generate_noise_pattern(8, 8, NoiseType::static_noise, 1.0, 1.0, 0, 1.0);
    // Intensity 0 is a shortcut even with a pattern present: the frame's own pixels come back, not
    // a copy with zeros added.
    EXPECT_EQ(apply_noise_overlay(frame, pattern, 0.0).data, frame.data);
    EXPECT_THROW(generate_noise_pattern(8, 8, NoiseType::perlin_fine, 0.0, 1.0, 0, 1.0),
                 std::invalid_argument);
    EXPECT_THROW(generate_noise_pattern(0, 8, NoiseType::static_noise, 1.0, 1.0, 0, 1.0),
                 std::invalid_argument);
    // The size check must hold for the form that takes an intensity too; here the pattern is one
    // column too wide.
    EXPECT_THROW(apply_noise_overlay(frame, cv::Mat(8, 9, CV_32F, cv::Scalar(0.5)), 0.3),
                 std::invalid_argument);
}

// One case has a zero height and the other a negative width, so both dimensions and both kinds of
// bad value are covered.
TEST(NoiseField, NonPositiveSizesAreRefused) {
    EXPECT_THROW(generate_noise_frame(0, 8, noise_type_from_name("static"), 0.3, 1.0, 1.0, 0, 1.0),
                 std::invalid_argument);
    EXPECT_THROW(generate_noise_frame(8, -1, noise_type_from_name("grain_fine"), 0.3, 1.0, 1.0, 0, 1.0),
                 std::invalid_argument);
}

TEST(NoiseReference, FieldsMatchBitForBit) {
    struct Settings {
        double intensity, density;
        int frame;
        double speed;
    };
    // Some densities lie outside 0 to 1 on purpose: 1.7 masks nothing, and -0.5 masks as fully as
    // 0. A negative intensity, a negative frame and speed 0 are mixed in as well.
    const Settings settings[] = {
        {0.5, 1.0, 0, 1.0},  {0.2, 0.6, 7, 0.25},  {0.37, 0.1, 3, 0.3},  {-0.3, 1.7, 12, 4.0},
        {0.05, 0.0, 5, 0.0}, {0.5, -0.5, 2, 2.75}, {0.3, 0.9, -7, 0.75},
    };
    const double scales[] = {0.5, 1.0, 1.5, 2.0, 3.7, 4.0, 0.0, -1.0};
    // These are width by height. The smallest ones are below many kernels and grid steps, such as
    // perlin_coarse's 65 at scale 0.5, so the handling of borders and partial grid cells decides
    // the result.
    const cv::Size sizes[] = {{131, 97}, {20, 20}, {3, 2}, {2, 2}, {1, 1}};
    for (const char* style : STYLES) {
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test. It is needed because the perlin styles throw at scale 0.
        const bool perlin = std::string(style).rfind("perlin", 0) == 0;
        for (double scale : scales) {
            if (perlin && scale == 0.0) continue;
            for (const Settings& s : settings) {
                for (const cv::Size size : sizes) {
                    SCOPED_TRACE(::testing::Message()
                                 << style << " scale " << scale << " intensity " << s.intensity
                                 << " density " << s.density << " frame " << s.frame << " speed "
                                 << s.speed << " size " << size);
                    const auto got =
                        generate_noise_frame(size.height, size.width, noise_type_from_name(style), s.intensity, scale,
                                             s.density, s.frame, s.speed);
                    const auto want =
                        reference_noise_frame(size.height, size.width, style, s.intensity, scale,
                                              s.density, s.frame, s.speed);
                    ASSERT_TRUE(got && want);
                    // ASSERT ends the test at the first mismatch; with more than 2000
                    // combinations, one systematic difference would otherwise flood the output.
                    ASSERT_TRUE(same(*got, *want));
                }
            }
        }
    }
}

TEST(NoiseReference, OverlayMatchesBitForBit) {
    for (const char* style : STYLES) {
        SCOPED_TRACE(style);
        const cv::Mat frame = random_frame(61, 83, 9);
        const cv::Mat before = frame.clone();
        const auto field = generate_noise_frame(61, 83, noise_type_from_name(style), 0.45, 1.2, 0.8, 6, 1.25);
        const cv::Mat out = apply_noise_overlay(frame, field);
        EXPECT_TRUE(same(out, reference_noise_overlay(frame, field)));
        EXPECT_TRUE(same(frame, before));
    }
    // A window into a larger frame.
    const cv::Mat whole = random_frame(50, 60, 10);
    // A window keeps the row stride of its parent: 180 bytes from row to row, of which 99 belong
    // to the window. Code that treats the pixels as one continuous run would read the wrong ones.
    const cv::Mat window = whole(cv::Rect(3, 4, 33, 21));
    const auto field = generate_noise_frame(21, 33, noise_type_from_name("static"), 0.5, 1.0, 1.0, 1, 1.0);
    // The clone packs the window into a buffer of its own, so the reference sees the same pixels
    // without the parent's stride.
    EXPECT_TRUE(
        same(apply_noise_overlay(window, field), reference_noise_overlay(window.clone(), field)));
}

}  // namespace
}  // namespace qm
