// The 8-bit Lab conversion against OpenCV's own, for every colour.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "effects/lab.h"

namespace qm::test {
namespace {

// 4096 * 4096 is 2^24, one pixel for each 24-bit colour: the low byte of i is blue, the next
// green, the high one red.
TEST(BgrToLab, EqualsOpenCvForEveryColour) {
    cv::Mat all(4096, 4096, CV_8UC3);
    auto* p = all.ptr<std::uint8_t>();
    for (int i = 0; i < (1 << 24); ++i) {
        p[3 * i] = static_cast<std::uint8_t>(i);
        p[3 * i + 1] = static_cast<std::uint8_t>(i >> 8);
        p[3 * i + 2] = static_cast<std::uint8_t>(i >> 16);
    }
    cv::Mat expected, ours;
    cv::cvtColor(all, expected, cv::COLOR_BGR2Lab);
    bgr_to_lab(all, ours);
    // Without this check a fallback to OpenCV would compare OpenCV with itself and pass.
    EXPECT_TRUE(fast_lab_in_use()) << "the conversion fell back to OpenCV's";
    ASSERT_EQ(ours.size(), expected.size());
    ASSERT_EQ(ours.type(), CV_8UC3);
    EXPECT_EQ(cv::norm(ours, expected, cv::NORM_INF), 0);
}

// The 44-column cut-out keeps the row step of the 50-column frame, so a conversion that treats the
// rows as one unbroken block fails here.
TEST(BgrToLab, TakesRowsOfLargerImages) {
    cv::Mat frame(40, 50, CV_8UC3);
    cv::randu(frame, 0, 256);
    cv::Mat expected, ours;
    cv::cvtColor(frame.colRange(3, 47).rowRange(5, 30), expected, cv::COLOR_BGR2Lab);
    bgr_to_lab(frame.colRange(3, 47).rowRange(5, 30), ours);
    EXPECT_EQ(cv::norm(ours, expected, cv::NORM_INF), 0);
}

}  // namespace
}  // namespace qm::test
