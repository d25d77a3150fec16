// The boil's bilinear remap gives cv::remap's bytes for any frame and any
// positions, and reads and writes nothing outside the frame and the result.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "effects/bilinear_remap.h"
#include "tests/effects/effects_test_util.h"

namespace qm::test {
namespace {

// Positions for a side of n pixels, by kind: 0 anywhere from 3 before the
// side to 3 past it at any fraction (halves of 1/32 included, where the
// rounding ties); 1 near the identity, as the boil moves pixels; 2 the
// same with values out of range or not a number among them; 3 within half a
// pixel of the identity, so that whole steps reach the last row and column.
float position(cv::RNG& rng, int kind, int i, int n) {
    if (kind == 0) {
        if (rng.uniform(0, 4) == 0) return static_cast<float>(rng.uniform(-192, 64 * n + 192)) / 64.0f;
        return rng.uniform(-3.0f, static_cast<float>(n) + 3.0f);
    }
    if (kind == 2 && rng.uniform(0, 50) == 0) {
        const float special[] = {std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(),
                                 3e9f, -3e9f, 40000.5f, -40000.0f, 1048576.0f};
        return special[rng.uniform(0, 8)];
    }
    if (kind == 3) return static_cast<float>(i) + rng.uniform(-0.45f, 0.45f);
    return static_cast<float>(i) + rng.uniform(-12.0f, 12.0f);
}

TEST(BilinearRemap, EqualsOpenCvOnRandomFramesAndPositions) {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_TRUE(bilinear_remap_runs_own_loops()) << "the loops disagree with cv::remap";
    }
#endif
    const cv::Size sizes[] = {{1, 1},  {9, 1},   {1, 9},  {2, 2},    {17, 3},  {33, 7},
                              {8, 31}, {65, 64}, {3, 257}, {161, 90}, {640, 2}, {71, 40}};
    cv::RNG rng(77);
    int case_number = 0;
    for (const cv::Size size : sizes) {
        for (int cn : {3, 4}) {
            for (int kind = 0; kind < 4; ++kind) {
                for (bool inside_larger : {false, true}) {
                    SCOPED_TRACE("case " + std::to_string(case_number++) + ": " +
                                 std::to_string(size.width) + "x" + std::to_string(size.height) +
                                 ", " + std::to_string(cn) + " channels, positions of kind " +
                                 std::to_string(kind) + (inside_larger ? ", a part of a larger frame" : ""));
                    // The frame either ends where readable memory ends (a
                    // read past its last byte faults) or lies inside a
                    // larger frame, rows apart by more than a row.
                    const std::size_t row_bytes = static_cast<std::size_t>(size.width) * cn;
                    GuardedBytes memory(row_bytes * static_cast<std::size_t>(size.height));
                    cv::Mat larger;
                    cv::Mat src;
                    if (inside_larger) {
                        larger.create(size.height + 4, size.width + 5, CV_8UC(cn));
                        rng.fill(larger, cv::RNG::UNIFORM, 0, 256);
                        src = larger(cv::Rect(3, 2, size.width, size.height));
                    } else {
                        src = cv::Mat(size, CV_8UC(cn), memory.data());
                        rng.fill(src, cv::RNG::UNIFORM, 0, 256);
                    }
                    // Results of several widths, so that the steps of eight
                    // and the one-by-one ends meet.
                    const int out_w = kind == 0 ? 1 + rng.uniform(0, 70) : size.width;
                    const int out_h = kind == 0 ? 1 + rng.uniform(0, 9) : size.height;
                    cv::Mat map_x(out_h, out_w, CV_32FC1), map_y(out_h, out_w, CV_32FC1);
                    for (int y = 0; y < out_h; ++y) {
                        for (int x = 0; x < out_w; ++x) {
                            map_x.at<float>(y, x) = position(rng, kind, x, size.width);
                            map_y.at<float>(y, x) = position(rng, kind, y, size.height);
                        }
                    }
                    cv::Mat expected;
                    cv::remap(src, expected, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REFLECT);
                    // Into a result inside a larger buffer whose edges must stay.
                    cv::Mat canvas(out_h + 2, out_w + 2, CV_8UC(cn), cv::Scalar::all(7));
                    cv::Mat got = canvas(cv::Rect(1, 1, out_w, out_h));
                    remap_bilinear_reflect(src, map_x, map_y, got);
                    ASSERT_EQ(got.data, canvas.ptr(1, 1)) << "the result given is written in place";
                    ASSERT_EQ(cv::norm(expected, got, cv::NORM_INF), 0);
                    got.setTo(cv::Scalar::all(7));
                    ASSERT_EQ(cv::countNonZero(canvas.reshape(1) != 7), 0) << "wrote outside the result";
                }
            }
        }
    }
}

}  // namespace
}  // namespace qm::test
