// The planar Lab conversion gives OpenCV's bytes for every colour.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "effects/lab.h"

namespace qm {
namespace {

// Every one of the 2^24 colours, a row of 4096 for each blue and green high
// nibble pair, against cv::cvtColor of the same row; then rows of every
// length from 1 to 70 at every start within a few pixels, so that the
// conversion's steps of 16 and its one-by-one ends meet every boundary.
TEST(LabPlanes, EqualOpenCvForEveryColour) {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx2")) {
        EXPECT_TRUE(lab_runs_own_tables()) << "the tables disagree with OpenCV's conversion";
    }
#endif
    constexpr int W = 4096;
    std::vector<std::uint8_t> bgr(3 * W), l(W), a(W), b(W);
    cv::Mat reference;
    long long differing = 0;
    for (int high = 0; high < 4096; ++high) {
        for (int i = 0; i < W; ++i) {
            const int colour = high * W + i;
            bgr[3 * i] = static_cast<std::uint8_t>(colour);
            bgr[3 * i + 1] = static_cast<std::uint8_t>(colour >> 8);
            bgr[3 * i + 2] = static_cast<std::uint8_t>(colour >> 16);
        }
        bgr_to_lab_planes(bgr.data(), W, l.data(), a.data(), b.data());
        cv::cvtColor(cv::Mat(1, W, CV_8UC3, bgr.data()), reference, cv::COLOR_BGR2Lab);
        const std::uint8_t* r = reference.ptr<std::uint8_t>();
        for (int i = 0; i < W; ++i)
            differing += (l[i] != r[3 * i]) + (a[i] != r[3 * i + 1]) + (b[i] != r[3 * i + 2]);
    }
    EXPECT_EQ(differing, 0);

    for (int start = 0; start < 5; ++start) {
        for (int n = 1; n <= 70; ++n) {
            SCOPED_TRACE("start " + std::to_string(start) + ", " + std::to_string(n) + " pixels");
            // The bytes past the row are not the row's: nothing may read them.
            std::vector<std::uint8_t> padded(3 * (start + n));
            for (std::size_t j = 0; j < padded.size(); ++j)
                padded[j] = static_cast<std::uint8_t>(j * 37 + 11);
            const std::uint8_t* row = padded.data() + 3 * start;
            std::vector<std::uint8_t> pl(n + 1, 7), pa(n + 1, 7), pb(n + 1, 7);
            bgr_to_lab_planes(row, n, pl.data(), pa.data(), pb.data());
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
