// Shrinking by area gives OpenCV's INTER_AREA bytes for every image and size:
// whole factors of 3 to 16 (averaged by our own loop), and everything else
// (passed to OpenCV).
#include <gtest/gtest.h>

#include <string>

#include <opencv2/imgproc.hpp>

#include "effects/area_shrink.h"

namespace qm {
namespace {

cv::Mat random_image(int rows, int cols, int type, unsigned seed) {
    cv::Mat image(rows, cols, type);
    cv::RNG rng(seed);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    return image;
}

void expect_as_opencv(const cv::Mat& src, cv::Size size) {
    cv::Mat want;
    cv::resize(src, want, size, 0, 0, cv::INTER_AREA);
    const cv::Mat got = shrink_by_area(src, size);
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(got.type(), want.type());
    EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0.0)
        << src.cols << "x" << src.rows << " to " << size.width << "x" << size.height;
}

TEST(ShrinkByArea, WholeFactorsGiveOpenCVsBytes) {
    struct Case {
        cv::Size out;
        int factor;
    };
    // Odd widths leave tails after any vector step; 960 x 540 from 4K.
    const Case cases[] = {{{1, 1}, 3}, {{7, 5}, 3}, {{33, 17}, 4}, {{960, 540}, 4}, {{13, 9}, 5},
                          {{21, 11}, 6}, {{9, 7}, 7}, {{16, 10}, 8}, {{5, 3}, 11}, {{4, 3}, 16}};
    unsigned seed = 1;
    for (const Case& c : cases) {
        const cv::Mat src = random_image(c.out.height * c.factor, c.out.width * c.factor, CV_8UC3, seed++);
        expect_as_opencv(src, c.out);
    }
}

// Sums that fall exactly halfway between two values are rounded to even, as
// OpenCV does: a block of k x k values whose sum is an odd multiple of half
// of k x k.
TEST(ShrinkByArea, HalfwayAveragesRoundToEven) {
    for (int k : {4, 8}) {
        cv::Mat src(2 * k, 2 * k, CV_8UC3, cv::Scalar(0, 0, 0));
        // Block sums of k*k/2 and 3*k*k/2: averages 0.5 and 1.5.
        for (int i = 0; i < k * k / 2; ++i) {
            src.at<cv::Vec3b>(i / k, i % k) = cv::Vec3b(1, 1, 1);
            src.at<cv::Vec3b>(i / k, k + i % k) = cv::Vec3b(3, 3, 3);
        }
        expect_as_opencv(src, {2, 2});
        const cv::Mat got = shrink_by_area(src, {2, 2});
        EXPECT_EQ(got.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0)) << k;
        EXPECT_EQ(got.at<cv::Vec3b>(0, 1), cv::Vec3b(2, 2, 2)) << k;
    }
}

TEST(ShrinkByArea, OtherSizesAndTypesAreOpenCVsOwn) {
    // Factor 2, factors that differ by side, sizes that are no whole factor,
    // enlarging, one channel and float images.
    expect_as_opencv(random_image(40, 60, CV_8UC3, 7), {30, 20});
    expect_as_opencv(random_image(40, 60, CV_8UC3, 8), {20, 10});
    expect_as_opencv(random_image(41, 61, CV_8UC3, 9), {20, 13});
    expect_as_opencv(random_image(2160, 3840, CV_8UC3, 10), {750, 422});
    expect_as_opencv(random_image(10, 10, CV_8UC3, 11), {20, 20});
    expect_as_opencv(random_image(40, 60, CV_8UC1, 12), {15, 10});
    expect_as_opencv(random_image(40, 60, CV_32FC3, 13), {15, 10});
    expect_as_opencv(random_image(17 * 17, 17 * 3, CV_8UC3, 14), {3, 17});
}

}  // namespace
}  // namespace qm
