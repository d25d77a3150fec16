// Frames with alpha through the stages and the chain: opaque frames give the
// colours of frames without alpha, hidden colour has no influence, alpha is
// boiled, shifted and blurred with the colour, noise leaves it alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "effects/alpha.h"
#include "effects/chain.h"
#include "effects/chromatic_aberration.h"
#include "effects/premultiplied_remap.h"
#include "tests/effects/effects_test_util.h"

namespace qm::test {
namespace {

// Checks the alpha handling by computing each expected frame along a second path and comparing it
// with the result. That path is the same frame without alpha, its alpha plane alone, a formula
// written out in the test, or the frame with other colours where alpha is 0. Two tables,
// fixtures() for frames and settings() for parameters, are crossed in the chain tests, while the
// boil, edge, aberration and resize tests build or pick their own input. Random data comes from
// fixed seeds, so a failure repeats. H and W differ, so a mix-up of rows and columns shows.
constexpr int H = 72, W = 96;

// Goes through params_from_query, so values are text and a name that is not listed is answered
// with nothing; with({}) answers nothing to every name. When a name is given twice the first value
// stays, because filling the map from a range does not overwrite.
EffectParams with(std::initializer_list<std::pair<std::string, std::string>> settings) {
    std::map<std::string, std::string> values(settings.begin(), settings.end());
    return params_from_query([&](const std::string& name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    });
}

// The split of a three-channel frame fills planes 0 to 2 and leaves the last slot for alpha, which
// must be CV_8UC1 and of the same size. Colours are stored as given, not multiplied by alpha. The
// merge copies, so the result shares no pixels with its inputs.
cv::Mat bgra_of(const cv::Mat& bgr, const cv::Mat& alpha) {
    cv::Mat planes[4];
    cv::split(bgr, planes);
    planes[3] = alpha;
    cv::Mat out;
    cv::merge(planes, 4, out);
    return out;
}

// Needs a frame with four channels; the plane returned is a copy.
cv::Mat alpha_of(const cv::Mat& frame) {
    cv::Mat a;
    cv::extractChannel(frame, a, 3);
    return a;
}

// Only drops the fourth channel: the colour is neither multiplied nor divided by alpha, so hidden
// colour comes out as well.
cv::Mat colour_of(const cv::Mat& frame) {
    cv::Mat c;
    cv::cvtColor(frame, c, cv::COLOR_BGRA2BGR);
    return c;
}

// The same frame with another, random colour wherever alpha is 0.
cv::Mat with_hidden_colour(const cv::Mat& frame, unsigned seed) {
    // Assigning a cv::Mat shares its pixels, so without the clone the caller's frame would change
    // too.
    cv::Mat out = frame.clone();
    const cv::Mat noise = random_frame(frame.rows, frame.cols, seed);
    for (int y = 0; y < frame.rows; ++y)
        for (int x = 0; x < frame.cols; ++x) {
            auto& p = out.at<cv::Vec4b>(y, x);
            // Only alpha exactly 0 counts as hidden; a pixel with alpha 1 keeps its colour because
            // it still has weight in the result.
            if (p[3] == 0) {
                const auto& n = noise.at<cv::Vec3b>(y, x);
                p = cv::Vec4b(n[0], n[1], n[2], 0);
            }
        }
    return out;
}

// The name goes into the failure trace together with that of the setting.
struct Fixture {
    std::string name;
    cv::Mat frame;  // BGRA
};

// Shapes on alpha 0 (hidden colour black), a half-transparent gradient and
// a frame whose hidden colour is random.
std::vector<Fixture> fixtures() {
    const cv::Mat colours = random_frame(H, W, 11);
    // The box covers columns 20 to 69 and rows 14 to 49, with no alpha between 0 and 255.
    cv::Mat hard(H, W, CV_8UC1, cv::Scalar(0));
    cv::rectangle(hard, cv::Rect(20, 14, 50, 36), cv::Scalar(255), cv::FILLED);
    // Radius 25 around (48, 36) stays inside the frame, and the anti-aliased rim supplies alphas
    // between 0 and 255.
    cv::Mat round(H, W, CV_8UC1, cv::Scalar(0));
    cv::circle(round, cv::Point(W / 2, H / 2), 25, cv::Scalar(255), cv::FILLED, cv::LINE_AA);
    cv::Mat red_box(H, W, CV_8UC3, cv::Scalar(0, 0, 255));
    cv::Mat gradient_colour(H, W, CV_8UC3), gradient_alpha(H, W, CV_8UC1);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // Within this frame size the casts cannot wrap: blue ends at 40 + 71 * 2 = 182 and
            // green at 200 - 95 = 105.
            gradient_colour.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(40 + y * 2),
                                                            static_cast<uchar>(200 - x), 90);
            // Runs from 0 in column 0 to 255 in column 95, with integer division between: column
            // 48 gets 12240 / 95 = 128. Column 0 is therefore hidden, and its colour is not black.
            gradient_alpha.at<uchar>(y, x) = static_cast<uchar>(x * 255 / (W - 1));
        }
    const cv::Mat black(H, W, CV_8UC3, cv::Scalar::all(0));
    // The mask copies a colour in full wherever alpha is not 0, even on a faint rim, so the frame
    // holds straight colour and black only under alpha 0.
    auto shown = [&](const cv::Mat& colour, const cv::Mat& alpha) {
        cv::Mat c = black.clone();
        colour.copyTo(c, alpha);
        return bgra_of(c, alpha);
    };
    // Other tests take entries 1 and 3 by position, so new fixtures belong at the end.
    return {
        {"hard-edged box", shown(colours, hard)},
        {"anti-aliased disc", shown(colours, round)},
        {"red box", shown(red_box, hard)},
        {"half-transparent gradient", bgra_of(gradient_colour, gradient_alpha)},
        {"random hidden colour", with_hidden_colour(shown(colours, round), 5)},
    };
}

// The name is more than a label: the red-first test selects settings by it.
struct Setting {
    std::string name;
    EffectParams params;
};

std::vector<Setting> settings() {
    std::vector<Setting> list = {
        {"defaults", with({})},
        {"shift 10", with({{"shift", "10"}})},
        {"aberration", with({{"ca_red", "3"}, {"ca_green", "-1"}, {"ca_blue", "-4"}})},
        {"blur", with({{"ca_blur", "2"}})},
        {"aberration and blur", with({{"ca_red", "5"}, {"ca_blue", "-2"}, {"ca_blur", "1"}})},
        {"edge weight 0", with({{"edge_weight", "0"}})},
        {"edge weight 1", with({{"edge_weight", "1"}, {"edge_sens", "1"}})},
    };
    // Adds one entry per noise style. The prefix "noise " and the style's name are matched in the
    // red-first test; if they change there and here apart, that test quietly covers different
    // styles.
    for (NoiseType style : ALL_NOISE_STYLES)
        list.push_back({"noise " + std::string(noise_type_name(style)),
                        with({{"noise_type", std::string(noise_type_name(style))},
                              {"noise_intensity", "0.4"},
                              {"noise_random", "0.6"}})});
    return list;
}

// A blur without any shift counts too, since it also spreads alpha to neighbouring pixels.
bool has_aberration(const EffectParams& p) {
    return p.ca_red != 0 || p.ca_green != 0 || p.ca_blue != 0 || p.ca_blur != 0;
}

// The boil of the alpha plane alone, as a frame of three equal channels,
// with the edge map of the frame itself.
cv::Mat boiled_alpha_plane(const cv::Mat& frame, const DisplacementPair& variation,
                           const EffectParams& p) {
    // With three equal channels the plane passes through apply_boil as an ordinary colour frame,
    // and any one channel of the result is the answer.
    cv::Mat a3;
    cv::cvtColor(alpha_of(frame), a3, cv::COLOR_GRAY2BGR);
    // The edges must come from the frame, not from the grey plane. They influence the
    // displacement, so another edge map would move alpha differently from the colour it belongs
    // to.
    const cv::Mat edges = detect_color_edges(frame, p.edge_sens);
    const cv::Mat boiled = apply_boil(a3, variation.first, variation.second, edges, p.edge_weight);
    cv::Mat plane;
    cv::extractChannel(boiled, plane, 0);
    return plane;
}

TEST(AlphaChain, InvariantsOverFixturesAndSettings) {
    const auto frames = fixtures();
    for (const Setting& s : settings()) {
        // The maps depend on size and parameters but not on the picture, so one set serves all
        // fixtures of a setting.
        const BoilMaps maps = make_boil_maps(H, W, s.params);
        for (const Fixture& f : frames) {
            SCOPED_TRACE(s.name + " on " + f.name);
            for (int i : {0, 3}) {
                // The staged run and the expected alpha must use the variation that the chain
                // picks for frame i, otherwise the comparisons below would be between different
                // boils.
                const DisplacementPair& variation = maps[static_cast<std::size_t>(
                    variation_index(i, s.params, FALLBACK_FRAME_RATE))];
                const cv::Mat out = apply_frame_effects(f.frame, i, s.params, maps, H, W, FALLBACK_FRAME_RATE);
                ASSERT_EQ(out.type(), CV_8UC4);
                // The chain in stages, as the previews run it, gives the same.
                const cv::Mat edges = boil_uses_edges(s.params)
                                          ? detect_color_edges(f.frame, s.params.edge_sens)
                                          : cv::Mat();
                // The noise field is made for the same frame index i as the chain's run; boil and
                // finish are otherwise independent calls joined only by the boiled frame.
                EXPECT_TRUE(identical(
                    finish_frame_effects(boil_stage(f.frame, variation, edges, s.params), s.params,
                                         make_noise_field(H, W, s.params, i)),
                    out));

                // Alpha 255 gives the colours of the frame without alpha.
                const cv::Mat opaque = bgra_of(colour_of(f.frame),
                                               cv::Mat(H, W, CV_8UC1, cv::Scalar(255)));
                const cv::Mat opaque_out = apply_frame_effects(opaque, i, s.params, maps, H, W, FALLBACK_FRAME_RATE);
                // Both sides start from the full colour of the fixture, including what alpha 0
                // used to hide, because at alpha 255 it is visible.
                EXPECT_TRUE(identical(colour_of(opaque_out),
                                      apply_frame_effects(colour_of(f.frame), i, s.params, maps,
                                                          H, W, FALLBACK_FRAME_RATE)));
                EXPECT_EQ(cv::countNonZero(alpha_of(opaque_out) != 255), 0);

                // Colour under alpha 0 has no influence; the result's colour
                // is 0 where its alpha is 0.
                EXPECT_TRUE(identical(
                    out, apply_frame_effects(with_hidden_colour(f.frame, 99), i, s.params, maps,
                                             H, W, FALLBACK_FRAME_RATE)));
                // The comparison gives a mask of 255 where alpha is 0. The masked copy into an
                // empty matrix starts from zeros, so anything other than 0 left in it is colour
                // under alpha 0.
                const cv::Mat hidden = alpha_of(out) == 0;
                cv::Mat colour_there;
                colour_of(out).copyTo(colour_there, hidden);
                // countNonZero accepts one channel only, hence the reshape.
                EXPECT_EQ(cv::countNonZero(colour_there.reshape(1)), 0);

                // Alpha: the boil of the alpha plane alone, then (with an
                // aberration) the largest of its three shifted planes; noise
                // leaves it as it is.
                cv::Mat expected = boiled_alpha_plane(f.frame, variation, s.params);
                // Each colour is shifted by its own amount, so a pixel needs alpha wherever any of
                // the three lands. With red 3, green -1 and blue -4, column x away from the
                // borders gets the largest of the boiled alphas at x - 3, x + 1 and x + 4.
                if (has_aberration(s.params)) {
                    cv::Mat a3;
                    cv::cvtColor(expected, a3, cv::COLOR_GRAY2BGR);
                    const cv::Mat shifted =
                        apply_chromatic_aberration(a3, s.params.ca_red, s.params.ca_green,
                                                   s.params.ca_blue, s.params.ca_blur);
                    cv::Mat planes[3];
                    cv::split(shifted, planes);
                    expected = cv::max(planes[0], cv::max(planes[1], planes[2]));
                }
                EXPECT_TRUE(identical(alpha_of(out), expected));
            }
        }
    }
}

// The boil of a frame that is opaque apart from one pixel samples where
// cv::remap samples, with its weights and borders: every output pixel whose
// four neighbours are opaque equals the boil of the colour alone, under
// random, fractional displacements reaching far outside the frame.
TEST(AlphaBoil, OpaqueNeighbourhoodsGiveTheColoursOfTheFrameWithoutAlpha) {
    constexpr int h = 151, w = 203;
    const cv::Mat colour = random_frame(h, w, 3);
    cv::Mat alpha(h, w, CV_8UC1, cv::Scalar(255));
    // One pixel of alpha 0 is enough to make the frame not opaque, while nearly all samples still
    // lie among opaque pixels.
    const int px = 101, py = 75;
    alpha.at<uchar>(py, px) = 0;
    const cv::Mat frame = bgra_of(colour, alpha);
    cv::Mat dx(h, w, CV_32FC1), dy(h, w, CV_32FC1);
    cv::RNG rng(8);
    rng.fill(dx, cv::RNG::UNIFORM, -40.0, 40.0);
    rng.fill(dy, cv::RNG::UNIFORM, -40.0, 40.0);
    // Some positions exactly on whole and half pixels, and on thirty-seconds.
    for (int x = 0; x < w; x += 3) {
        dx.at<float>(10, x) = std::round(dx.at<float>(10, x));
        dy.at<float>(11, x) = std::round(dy.at<float>(11, x)) + 0.5f;
        // The added 1/64 puts the position midway between two steps of 1/32, where the rounding of
        // the position decides the weights: 1.27 becomes 41/32 + 1/64 = 1.296875.
        dx.at<float>(12, x) = std::round(dx.at<float>(12, x) * 32) / 32 + 1.0f / 64;
    }
    // With edge weight 0 an empty edge map is passed, so the displacements act unchanged.
    const cv::Mat none;
    const cv::Mat out = apply_boil(frame, dx, dy, none, 0);
    const cv::Mat plain = apply_boil(colour, dx, dy, none, 0);
    cv::Mat plain_alpha;
    // cv::remap wants absolute positions while apply_boil takes displacements, so the two lambdas
    // add each pixel's own column and row.
    cv::remap(alpha, plain_alpha, [&] {
        cv::Mat m(h, w, CV_32FC1);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) m.at<float>(y, x) = static_cast<float>(x) + dx.at<float>(y, x);
        return m;
    }(), [&] {
        cv::Mat m(h, w, CV_32FC1);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) m.at<float>(y, x) = static_cast<float>(y) + dy.at<float>(y, x);
        return m;
    }(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    EXPECT_TRUE(identical(alpha_of(out), plain_alpha));
    int compared = 0, differing = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float sx = static_cast<float>(x) + dx.at<float>(y, x);
            const float sy = static_cast<float>(y) + dy.at<float>(y, x);
            // Bilinear sampling reads the pixels on either side of a position, so the transparent
            // pixel matters only within a distance of 1; 2 leaves room for rounding. Positions
            // outside the frame mirror to about 40 pixels inside at most, far from column 101 and
            // row 75, so they need no exception.
            if (std::abs(sx - static_cast<float>(px)) < 2 && std::abs(sy - static_cast<float>(py)) < 2)
                continue;
            ++compared;
            const auto& a = out.at<cv::Vec4b>(y, x);
            const auto& b = plain.at<cv::Vec3b>(y, x);
            if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) ++differing;
        }
    // Guards against a test that skips too much: displacements spread over 80 by 80 pixels put
    // about 16 samples into the 4 by 4 square left out.
    EXPECT_GT(compared, h * w - 50);
    EXPECT_EQ(differing, 0);
}

// The premultiplied remap, eight pixels at a time or one by one, computes
// what its description says, pixel for pixel, on random colours, alphas
// (many of them 0 or 255) and positions, inside the frame and far outside.
TEST(AlphaBoil, PremultipliedRemapComputesItsFormula) {
    // A row of 83 is ten groups of eight and three pixels over, so both the groups and the
    // remainder are covered.
    constexpr int h = 61, w = 83;
    cv::Mat src(h, w, CV_8UC4);
    cv::RNG rng(21);
    rng.fill(src, cv::RNG::UNIFORM, 0, 256);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uchar& a = src.at<cv::Vec4b>(y, x)[3];
            // A quarter of the pixels get alpha 0, a quarter 255, and the rest keep their random
            // value.
            const int kind = rng.uniform(0, 4);
            if (kind == 0) a = 0;
            if (kind == 1) a = 255;
        }
    cv::Mat mx(h, w, CV_32FC1), my(h, w, CV_32FC1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The lower rows reach beyond the frame's own size, so some positions mirror more than
            // once: row 180 in 61 rows goes to -59 and then to 58.
            const float reach = y < 40 ? 6.0f : 120.0f;
            mx.at<float>(y, x) = static_cast<float>(x) + rng.uniform(-reach, reach);
            my.at<float>(y, x) = static_cast<float>(y) + rng.uniform(-reach, reach);
        }
    cv::Mat dst;
    remap_premultiplied(src, mx, my, dst);
    // Mirrors with the border pixel repeated: column -1 reads 0 and column 83 reads 82.
    auto tap = [&](int x, int y) {
        return src.at<cv::Vec4b>(cv::borderInterpolate(y, h, cv::BORDER_REFLECT),
                                 cv::borderInterpolate(x, w, cv::BORDER_REFLECT));
    };
    int mixed = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Positions are rounded to 1/32 pixel. The shift rounds down and the mask keeps the
            // fraction positive also left of the frame: -0.25 becomes -8, which is column -1 with
            // fraction 24, and -1 + 24/32 is -0.25 again.
            const int px = static_cast<int>(std::lrint(mx.at<float>(y, x) * 32.0f));
            const int py = static_cast<int>(std::lrint(my.at<float>(y, x) * 32.0f));
            const int ix = px >> 5, iy = py >> 5, fx = px & 31, fy = py & 31;
            // The four weights add up to 32 * 32 * 32 = 32768, whatever the fractions. Halfway
            // across and level with a row they are 16384, 16384, 0 and 0.
            const int wt[4] = {32 * (32 - fx) * (32 - fy), 32 * fx * (32 - fy),
                               32 * (32 - fx) * fy, 32 * fx * fy};
            const cv::Vec4b p[4] = {tap(ix, iy), tap(ix + 1, iy), tap(ix, iy + 1),
                                    tap(ix + 1, iy + 1)};
            int sa = 0;
            for (int i = 0; i < 4; ++i) sa += wt[i] * p[i][3];
            // Adding half of 32768 rounds to nearest: alphas 255 and 0 at equal weights give
            // (4177920 + 16384) >> 15 = 128.
            cv::Vec4b expected(0, 0, 0, static_cast<uchar>((sa + 16384) >> 15));
            // With equal alphas the premultiplied quotient reduces to the plain weighted mean.
            // That case is computed in integers and the other in float, and their rounding can
            // differ, so the expected value has to follow the same split.
            const bool uniform = p[0][3] == p[1][3] && p[0][3] == p[2][3] && p[0][3] == p[3][3];
            // An alpha that rounds to 0 leaves the colour at 0, even if the sum is not quite 0; it
            // also keeps sa from being 0 in the division.
            if (expected[3] != 0) {
                for (int c = 0; c < 3; ++c) {
                    int straight = 0, premultiplied = 0;
                    for (int i = 0; i < 4; ++i) {
                        straight += wt[i] * p[i][c];
                        // The largest sum, 32768 * 255 * 255 = 2130739200, still fits in an int.
                        premultiplied += wt[i] * (p[i][c] * p[i][3]);
                    }
                    expected[c] = static_cast<uchar>(
                        uniform ? (straight + 16384) >> 15
                                : std::min(static_cast<int>(static_cast<float>(premultiplied) /
                                                                static_cast<float>(sa) +
                                                            0.5f),
                                           255));
                }
                if (!uniform) ++mixed;
            }
            ASSERT_EQ(dst.at<cv::Vec4b>(y, x), expected) << "at " << x << "," << y;
        }
    // More than half of the pixels must have gone through the unequal case, so the test cannot
    // pass on the easy one alone.
    EXPECT_GT(mixed, h * w / 2);
}

// The colour of a pixel between an opaque and a transparent one is the
// opaque one's, not a mix with the hidden colour; half-transparent colours
// mix by their alphas.
TEST(AlphaBoil, SamplesColourPremultiplied) {
    cv::Mat frame(1, 4, CV_8UC4);
    frame.at<cv::Vec4b>(0, 0) = cv::Vec4b(200, 100, 50, 255);
    frame.at<cv::Vec4b>(0, 1) = cv::Vec4b(200, 100, 50, 255);
    frame.at<cv::Vec4b>(0, 2) = cv::Vec4b(0, 0, 0, 0);
    frame.at<cv::Vec4b>(0, 3) = cv::Vec4b(0, 250, 0, 64);
    // Each output pixel samples midway between its own column and the next, and dy 0 keeps it on
    // the single row.
    cv::Mat dx(1, 4, CV_32FC1, cv::Scalar(0.5f)), dy(1, 4, CV_32FC1, cv::Scalar(0.0f));
    const cv::Mat out = apply_boil(frame, dx, dy, cv::Mat(), 0);
    EXPECT_EQ(out.at<cv::Vec4b>(0, 0), cv::Vec4b(200, 100, 50, 255));
    // Column 2 has alpha 0 and so no weight in the colour. A mix of the stored values would have
    // halved it to (100, 50, 25).
    EXPECT_EQ(out.at<cv::Vec4b>(0, 1), cv::Vec4b(200, 100, 50, 128));  // half of 255, rounded up
    // Alpha is half of 64, and the colour is 250 * 64 / 64 = 250 because only column 3 has weight.
    EXPECT_EQ(out.at<cv::Vec4b>(0, 2), cv::Vec4b(0, 250, 0, 32));
    // Column 3 reads columns 3 and 4, which mirrors to 3.
    EXPECT_EQ(out.at<cv::Vec4b>(0, 3), cv::Vec4b(0, 250, 0, 64));
}

// The edge map of a frame with alpha sees the outline of an opaque shape on
// a transparent background, whatever its colour, and not the hidden colour.
TEST(AlphaEdges, SeeTheOutlineOfAShapeAndNotHiddenColour) {
    cv::Mat alpha(H, W, CV_8UC1, cv::Scalar(0));
    cv::rectangle(alpha, cv::Rect(20, 14, 50, 36), cv::Scalar(255), cv::FILLED);
    // Shape and ground are both black, so alpha is the only thing an edge can come from.
    const cv::Mat black_shape = bgra_of(cv::Mat(H, W, CV_8UC3, cv::Scalar::all(0)), alpha);
    const cv::Mat edges = detect_color_edges(black_shape, 0.7);
    EXPECT_GT(edges.at<float>(30, 20), 0.5f);  // the left side
    EXPECT_GT(edges.at<float>(14, 40), 0.5f);  // the top
    EXPECT_EQ(edges.at<float>(30, 45), 0.0f);  // inside
    EXPECT_EQ(edges.at<float>(60, 85), 0.0f);  // outside
    EXPECT_TRUE(identical(edges, detect_color_edges(with_hidden_colour(black_shape, 4), 0.7)));
    // Alpha 128 everywhere: the edges of the colour over black, blue first
    // or red first.
    {
        const cv::Mat colour = random_frame(37, 83, 7);
        cv::Mat over_black(colour.size(), CV_8UC3);
        for (int y = 0; y < colour.rows; ++y)
            for (int x = 0; x < colour.cols; ++x)
                for (int c = 0; c < 3; ++c)
                    over_black.at<cv::Vec3b>(y, x)[c] = static_cast<uchar>(
                        std::lround(colour.at<cv::Vec3b>(y, x)[c] * 128 / 255.0));
        const cv::Mat half = bgra_of(colour, cv::Mat(colour.size(), CV_8UC1, cv::Scalar(128)));
        EXPECT_TRUE(identical(detect_color_edges(half, 0.7), detect_color_edges(over_black, 0.7)));
        cv::Mat rgba;
        cv::cvtColor(half, rgba, cv::COLOR_BGRA2RGBA);
        // The order has to be passed along, since the bytes alone do not tell red from blue.
        EXPECT_TRUE(identical(detect_color_edges(rgba, 0.7, ColourOrder::rgb),
                              detect_color_edges(over_black, 0.7)));
    }
    // Opaque: the edges of the colour alone.
    const cv::Mat colour = random_frame(H, W, 6);
    EXPECT_TRUE(identical(
        detect_color_edges(bgra_of(colour, cv::Mat(H, W, CV_8UC1, cv::Scalar(255))), 0.4),
        detect_color_edges(colour, 0.4)));
}

// Red-first frames (the order frei0r hosts use) give the same result as
// blue-first ones, channels swapped, with and without alpha.
TEST(AlphaChain, RedFirstFramesMatchBlueFirstOnes) {
    for (const Setting& s : settings()) {
        // Of the noise settings only grain_fine is kept; all settings without noise run.
        if (s.name.rfind("noise", 0) == 0 && s.name != "noise grain_fine") continue;
        SCOPED_TRACE(s.name);
        const BoilMaps maps = make_boil_maps(H, W, s.params);
        for (const Fixture& f : fixtures()) {
            SCOPED_TRACE(f.name);
            cv::Mat rgba, expected;
            cv::cvtColor(f.frame, rgba, cv::COLOR_BGRA2RGBA);
            cv::cvtColor(apply_frame_effects(f.frame, 2, s.params, maps, H, W, FALLBACK_FRAME_RATE), expected,
                         cv::COLOR_BGRA2RGBA);
            EXPECT_TRUE(identical(
                apply_frame_effects(rgba, 2, s.params, maps, H, W, FALLBACK_FRAME_RATE, ColourOrder::rgb), expected));
        }
        // The same check for three channels, where no alpha takes part.
        const cv::Mat bgr = random_frame(H, W, 2);
        cv::Mat rgb, expected;
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        cv::cvtColor(apply_frame_effects(bgr, 1, s.params, maps, H, W, FALLBACK_FRAME_RATE), expected,
                     cv::COLOR_BGR2RGB);
        EXPECT_TRUE(
            identical(apply_frame_effects(rgb, 1, s.params, maps, H, W, FALLBACK_FRAME_RATE, ColourOrder::rgb), expected));
    }
}

// Writing into a buffer that the caller owns gives the same frame, in that
// buffer.
TEST(AlphaChain, WritesIntoTheCallersBuffer) {
    const auto frames = fixtures();
    for (const EffectParams& p : {with({}), with({{"ca_red", "2"}}),
                                  with({{"noise_type", "static"}, {"noise_intensity", "0.2"}})}) {
        const DisplacementPair variation = make_boil_variation(H, W, p, 4, FALLBACK_FRAME_RATE);
        // Filled with 7 beforehand so that bytes the call fails to write stand out in the
        // comparison.
        std::vector<uchar> buffer(static_cast<std::size_t>(H) * W * 4, 7);
        // This header only points into the vector and does not own it. If the call reallocated its
        // output, the result could still be right but the caller's buffer would stay untouched,
        // which is what the pointer comparison catches.
        cv::Mat out(H, W, CV_8UC4, buffer.data());
        apply_frame_effects_into(frames[1].frame, 4, p, variation, H, W, out);
        EXPECT_EQ(out.data, buffer.data());
        EXPECT_TRUE(identical(out, apply_frame_effects(frames[1].frame, 4, p, variation, H, W)));
    }
}

// Each colour of the aberration, premultiplied by the result's alpha, is
// the colour shifted premultiplied by its own alpha, to within rounding.
TEST(AlphaAberration, ShiftsPremultipliedColour) {
    // The fixtures vector is gone after this statement; the copied header keeps the pixels alive.
    const cv::Mat frame = fixtures()[3].frame;  // the half-transparent gradient
    const int r = 4, g = 0, b = -3;
    const cv::Mat out = apply_chromatic_aberration(frame, r, g, b, 0);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const auto& o = out.at<cv::Vec4b>(y, x);
            // Channels are blue first, so the offsets are listed in that order. A positive offset
            // moves a colour to the right: the output at x comes from x - offset.
            const int offsets[3] = {b, g, r};
            for (int c = 0; c < 3; ++c) {
                // The source column is mirrored at the borders with the edge pixel repeated. For
                // blue, x = 95 reads 98, which becomes 191 - 98 = 93; for red, x = 1 reads -3,
                // which becomes 2.
                const int sx = std::clamp(x - offsets[c], 0, W - 1) == x - offsets[c]
                                   ? x - offsets[c]
                                   : (x - offsets[c] < 0 ? -(x - offsets[c]) - 1
                                                         : 2 * W - 1 - (x - offsets[c]));
                const auto& s = frame.at<cv::Vec4b>(y, sx);
                const int premultiplied = s[c] * s[3];
                // The stored colour is a quotient rounded by at most one half, so multiplying it
                // back by alpha is off by at most half that alpha. Colour 90 at alpha 100 under a
                // result alpha of 110 is 9000 / 110, stored as 82, and 82 * 110 = 9020 differs by
                // 20, within 55.
                EXPECT_LE(std::abs(o[c] * o[3] - premultiplied), o[3] / 2 + 0)
                    << "at " << x << "," << y << " channel " << c;
            }
        }
}

TEST(Alpha, ColourOverBlackIsEachColourTimesItsAlphaRounded) {
    cv::Mat frame(5, 77, CV_8UC4);
    cv::RNG rng(12);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    for (ColourOrder order : {ColourOrder::bgr, ColourOrder::rgb}) {
        cv::Mat bgr, alpha;
        colour_over_black(frame, order, bgr, alpha);
        ASSERT_EQ(bgr.type(), CV_8UC3);
        for (int y = 0; y < frame.rows; ++y)
            for (int x = 0; x < frame.cols; ++x) {
                const auto& p = frame.at<cv::Vec4b>(y, x);
                // The result is blue first in either order, so for red-first input channels 0 and
                // 2 are read the other way round.
                const int first = order == ColourOrder::bgr ? 0 : 2;
                const int in[3] = {p[first], p[1], p[2 - first]};
                // For example 200 at alpha 100 gives 78.4, so 78. As 255 is odd, no product lands
                // exactly on a half and the direction of ties does not matter.
                for (int c = 0; c < 3; ++c)
                    EXPECT_EQ(bgr.at<cv::Vec3b>(y, x)[c], std::lround(in[c] * p[3] / 255.0))
                        << x << "," << y;
                EXPECT_EQ(alpha.at<uchar>(y, x), p[3]);
            }
    }
}

TEST(Alpha, OpaqueMeansNoAlphaOrAlpha255Everywhere) {
    EXPECT_TRUE(is_opaque(random_frame(5, 5, 1)));
    cv::Mat f(7, 33, CV_8UC4, cv::Scalar(1, 2, 3, 255));
    EXPECT_TRUE(is_opaque(f));
    EXPECT_TRUE(has_alpha(f));
    // The very last pixel of the frame, which a scan that stops early or drops the end of a row
    // would miss.
    f.at<cv::Vec4b>(6, 32)[3] = 254;
    EXPECT_FALSE(is_opaque(f));
    f.at<cv::Vec4b>(6, 32)[3] = 255;
    f.at<cv::Vec4b>(3, 5)[3] = 0;
    EXPECT_FALSE(is_opaque(f));
    // These views skip part of each row, so their rows are not contiguous in memory. The first
    // contains the transparent pixel in column 5; the second starts just after it and is opaque
    // again only because the last pixel was set back to 255.
    EXPECT_FALSE(is_opaque(f.colRange(0, 8)));
    EXPECT_TRUE(is_opaque(f.colRange(6, 33)));
}

}  // namespace
// Resizing a frame with alpha: premultiplied, so an opaque red box on a
// transparent ground keeps pure red up to its edges whatever colour lies
// hidden around it; opaque frames as cv::resize makes them.
TEST(AlphaResize, HiddenColourNeverReachesTheEdges) {
    struct Case {
        const char* name;
        cv::Size size;
        int interpolation;
    };
    // Sizes are width by height, from a source of 100 by 60. Most box edges fall inside an output
    // pixel, such as 71 / 2.5 = 28.4, so partly covered pixels arise.
    const std::vector<Case> cases = {{"area, by 2.5", {40, 24}, cv::INTER_AREA},
                                     {"area, by 4", {25, 15}, cv::INTER_AREA},
                                     {"cubic, twice", {200, 120}, cv::INTER_CUBIC},
                                     {"linear, odd", {73, 41}, cv::INTER_LINEAR}};
    cv::RNG rng(7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat a(60, 100, CV_8UC4), b(60, 100, CV_8UC4);
        rng.fill(a, cv::RNG::UNIFORM, 0, 256);
        rng.fill(b, cv::RNG::UNIFORM, 0, 256);
        for (cv::Mat* m : {&a, &b}) {
            for (int y = 0; y < m->rows; ++y)
                for (int x = 0; x < m->cols; ++x) {
                    const bool inside = x >= 30 && x < 71 && y >= 17 && y < 43;
                    cv::Vec4b& p = m->at<cv::Vec4b>(y, x);
                    // Both frames get the same red box and the same alpha, so they differ only in
                    // the random colour where alpha is 0.
                    if (inside) p = {0, 0, 255, 255};
                    else p[3] = 0;
                }
        }
        const cv::Mat ra = resize_frame(a, c.size, c.interpolation);
        const cv::Mat rb = resize_frame(b, c.size, c.interpolation);
        ASSERT_EQ(ra.size(), c.size);
        ASSERT_EQ(ra.type(), CV_8UC4);
        EXPECT_EQ(cv::norm(ra, rb, cv::NORM_INF), 0) << "the hidden colour changed the result";
        cv::Mat alpha;
        cv::extractChannel(a, alpha, 3);
        cv::Mat plain_alpha;
        // The alpha plane resized alone is the reference for coverage; a difference of 1 is
        // allowed for rounding.
        cv::resize(alpha, plain_alpha, c.size, 0, 0, c.interpolation);
        int visible = 0;
        for (int y = 0; y < ra.rows; ++y)
            for (int x = 0; x < ra.cols; ++x) {
                const cv::Vec4b p = ra.at<cv::Vec4b>(y, x);
                EXPECT_LE(std::abs(p[3] - plain_alpha.at<uchar>(y, x)), 1);
                if (p[3] == 0) {
                    EXPECT_EQ(p, cv::Vec4b(0, 0, 0, 0));
                    continue;
                }
                ++visible;
                // A visible pixel must be red however small its alpha; the margin of 1 is for
                // rounding when the colour is divided by alpha again.
                ASSERT_LE(p[0], 1) << "at " << x << "," << y;
                ASSERT_LE(p[1], 1) << "at " << x << "," << y;
                ASSERT_GE(p[2], 254) << "at " << x << "," << y;
            }
        // Without a visible pixel the colour checks above would never have run.
        EXPECT_GT(visible, 0);

        // Opaque: cv::resize's own bytes, with or without the fourth channel.
        cv::Mat opaque = a.clone();
        // Turning alpha to 255 brings the random colours into view, so this comparison covers more
        // than a plain red box. Each call touches only its own pixel, as forEach may run in
        // parallel.
        opaque.forEach<cv::Vec4b>([](cv::Vec4b& p, const int*) { p[3] = 255; });
        cv::Mat expected, bgr, expected_bgr;
        cv::resize(opaque, expected, c.size, 0, 0, c.interpolation);
        EXPECT_EQ(cv::norm(resize_frame(opaque, c.size, c.interpolation), expected, cv::NORM_INF), 0);
        cv::cvtColor(opaque, bgr, cv::COLOR_BGRA2BGR);
        cv::resize(bgr, expected_bgr, c.size, 0, 0, c.interpolation);
        EXPECT_EQ(cv::norm(resize_frame(bgr, c.size, c.interpolation), expected_bgr, cv::NORM_INF), 0);
    }
}

}  // namespace qm::test
