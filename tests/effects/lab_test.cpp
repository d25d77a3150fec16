// The planar Lab conversion gives OpenCV's bytes for every colour.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "effects/lab.h"
#include "tests/effects/effects_test_util.h"

namespace qm {
namespace {

// Every one of the 2^24 colours against cv::cvtColor of the same rows; then
// rows of every length from 1 to 140 at several starts, so that the
// conversion's steps of 16 or 64 and its one-by-one ends meet every boundary.
TEST(LabPlanes, EqualOpenCvForEveryColour) {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_TRUE(lab_runs_own_tables()) << "the tables disagree with OpenCV's conversion";
    }
#endif
    // Blocks of 16 rows of 4096 colours: 256 blocks hold every colour.
    constexpr int W = 4096, ROWS = 16;
    cv::Mat bgr(ROWS, W, CV_8UC3), l, a, b, reference, planes[3];
    long long differing = 0;
    for (int block = 0; block < 256; ++block) {
        for (int i = 0; i < ROWS * W; ++i) {
            const int colour = block * ROWS * W + i;
            std::uint8_t* p = bgr.ptr<std::uint8_t>() + 3 * i;
            p[0] = static_cast<std::uint8_t>(colour);
            p[1] = static_cast<std::uint8_t>(colour >> 8);
            p[2] = static_cast<std::uint8_t>(colour >> 16);
        }
        bgr_to_lab_planes(bgr, l, a, b);
        cv::cvtColor(bgr, reference, cv::COLOR_BGR2Lab);
        cv::split(reference, planes);
        differing += cv::countNonZero(l != planes[0]) + cv::countNonZero(a != planes[1]) +
                     cv::countNonZero(b != planes[2]);
    }
    EXPECT_EQ(differing, 0);

    for (int start = 0; start < 5; ++start) {
        for (int n = 1; n <= 140; ++n) {
            SCOPED_TRACE("start " + std::to_string(start) + ", " + std::to_string(n) + " pixels");
            // The bytes past the row are not the row's: nothing may read
            // them, and reading them faults.
            test::GuardedBytes padded(3 * static_cast<std::size_t>(start + n));
            for (std::size_t j = 0; j < padded.size(); ++j)
                padded.data()[j] = static_cast<std::uint8_t>(j * 37 + 11);
            const std::uint8_t* row = padded.data() + 3 * start;
            std::vector<std::uint8_t> pl(n + 1, 7), pa(n + 1, 7), pb(n + 1, 7);
            cv::Mat ml(1, n, CV_8UC1, pl.data()), ma(1, n, CV_8UC1, pa.data()), mb(1, n, CV_8UC1, pb.data());
            bgr_to_lab_planes(cv::Mat(1, n, CV_8UC3, const_cast<std::uint8_t*>(row)), ml, ma, mb);
            ASSERT_EQ(ml.data, pl.data()) << "the planes given are written in place";
            cv::cvtColor(cv::Mat(1, n, CV_8UC3, const_cast<std::uint8_t*>(row)), reference,
                         cv::COLOR_BGR2Lab);
            for (int i = 0; i < n; ++i) {
                ASSERT_EQ(pl[i], reference.ptr<std::uint8_t>()[3 * i]) << "pixel " << i;
                ASSERT_EQ(pa[i], reference.ptr<std::uint8_t>()[3 * i + 1]) << "pixel " << i;
                ASSERT_EQ(pb[i], reference.ptr<std::uint8_t>()[3 * i + 2]) << "pixel " << i;
            }
            EXPECT_EQ(pl[n], 7) << "wrote past the plane";
            EXPECT_EQ(pa[n], 7) << "wrote past the plane";
            EXPECT_EQ(pb[n], 7) << "wrote past the plane";
        }
    }
}

}  // namespace
}  // namespace qm
