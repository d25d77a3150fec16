// Chromatic aberration: column mirroring, the blur, the early return, and
// agreement with the plain reference (split, warpAffine, GaussianBlur, merge).
#include "effects/chromatic_aberration.h"

#include <climits>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "tests/effects/reference_ca_noise.h"

namespace qm {
namespace {

using test::reference_chromatic_aberration;

// The fixed seed makes a failure repeatable. The upper bound of a uniform fill is exclusive, so
// 256 lets every byte value occur.
cv::Mat random_frame(int h, int w, int seed) {
    cv::Mat frame(h, w, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    return frame;
}

cv::Mat plane(const cv::Mat& frame, int c) {
    cv::Mat p;
    cv::extractChannel(frame, p, c);
    return p;
}

// Size and type are tested first because cv::norm throws when they differ; this way a mismatch is
// reported as false.
bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

// OpenCV keeps colour pixels in blue, green, red order, while the function under test takes its
// offsets as red, green, blue.
constexpr int BLUE = 0, GREEN = 1, RED = 2;

// With nothing to do the input comes back without a copy, so the result shares its pixels with the
// frame and writing to one changes the other.
TEST(ChromaticAberration, AllZeroReturnsTheVeryFrame) {
    const cv::Mat frame = random_frame(12, 17, 1);
    const cv::Mat before = frame.clone();
    const cv::Mat out = apply_chromatic_aberration(frame, 0, 0, 0, 0);
    EXPECT_EQ(out.data, frame.data);
    EXPECT_TRUE(same(frame, before));
}

// A negative blur is not zero, so the early return is not taken, yet it blurs nothing: the result
// is an equal image in a buffer of its own.
TEST(ChromaticAberration, NegativeBlurWithZeroOffsetsGivesANewEqualFrame) {
    const cv::Mat frame = random_frame(12, 17, 2);
    const cv::Mat before = frame.clone();
    const cv::Mat out = apply_chromatic_aberration(frame, 0, 0, 0, -3);
    EXPECT_NE(out.data, frame.data);
    EXPECT_TRUE(same(out, before));
    EXPECT_TRUE(same(frame, before));
}

// Output column x of a plane shifted by `offset` shows input column `src`.
struct ColumnCase {
    int offset;
    int width;
    std::vector<std::pair<int, int>> columns;  // (output column, input column)
};

// Output column x shows input column x - 3. Columns left of the image are mirrored with the edge
// column repeated: -1 shows 0, -2 shows 1 and -3 shows 2, so output columns 0, 1, 2 show 2, 1, 0.
TEST(ChromaticAberration, RedShiftMirrorsTheUncoveredColumns) {
    const int w = 16;
    const cv::Mat frame = random_frame(9, w, 3);
    const cv::Mat before = frame.clone();
    const cv::Mat out = apply_chromatic_aberration(frame, 3, 0, 0, 0);

    const cv::Mat in_red = plane(frame, RED), out_red = plane(out, RED);
    for (int y = 0; y < frame.rows; ++y) {
        EXPECT_EQ(out_red.at<uchar>(y, 0), in_red.at<uchar>(y, 2));
        EXPECT_EQ(out_red.at<uchar>(y, 1), in_red.at<uchar>(y, 1));
        EXPECT_EQ(out_red.at<uchar>(y, 2), in_red.at<uchar>(y, 0));
        for (int x = 3; x < w; ++x) EXPECT_EQ(out_red.at<uchar>(y, x), in_red.at<uchar>(y, x - 3));
    }
    EXPECT_TRUE(same(plane(out, GREEN), plane(frame, GREEN)));
    EXPECT_TRUE(same(plane(out, BLUE), plane(frame, BLUE)));
    EXPECT_TRUE(same(frame, before));
}

// The same mirror at the other edge: output column x shows x + 2, so 14 asks for column 16 and
// gets 15, and column 15 asks for 17 and gets 14.
TEST(ChromaticAberration, NegativeBlueShiftMirrorsTheRightEdge) {
    const int w = 16;
    const cv::Mat frame = random_frame(9, w, 4);
    const cv::Mat out = apply_chromatic_aberration(frame, 0, 0, -2, 0);

    const cv::Mat in_blue = plane(frame, BLUE), out_blue = plane(out, BLUE);
    for (int y = 0; y < frame.rows; ++y) {
        for (int x = 0; x < w - 2; ++x)
            EXPECT_EQ(out_blue.at<uchar>(y, x), in_blue.at<uchar>(y, x + 2));
        EXPECT_EQ(out_blue.at<uchar>(y, w - 2), in_blue.at<uchar>(y, w - 1));
        EXPECT_EQ(out_blue.at<uchar>(y, w - 1), in_blue.at<uchar>(y, w - 2));
    }
    EXPECT_TRUE(same(plane(out, GREEN), plane(frame, GREEN)));
    EXPECT_TRUE(same(plane(out, RED), plane(frame, RED)));
}

TEST(ChromaticAberration, OppositeOffsetsPutRedAndBlueEightColumnsApart) {
    // A grey ramp: all three planes equal, every column distinct.
    const int w = 40;
    cv::Mat frame(5, w, CV_8UC3);
    // The largest value is 39 * 6 + 4 = 238, so the ramp stays within a byte and no two columns of
    // a row are equal.
    for (int y = 0; y < frame.rows; ++y)
        for (int x = 0; x < w; ++x) frame.at<cv::Vec3b>(y, x) = cv::Vec3b::all(x * 6 + y);
    const cv::Mat out = apply_chromatic_aberration(frame, 4, 0, -4, 0);

    EXPECT_TRUE(same(plane(out, GREEN), plane(frame, GREEN)));
    // Red at x + 8 comes from input column x + 8 - 4 and blue at x from x + 4, the same column.
    // Both stay inside the image, so no mirrored columns take part.
    for (int y = 0; y < frame.rows; ++y)
        for (int x = 0; x + 8 < w; ++x)
            EXPECT_EQ(out.at<cv::Vec3b>(y, x + 8)[RED], out.at<cv::Vec3b>(y, x)[BLUE]) << x;
}

TEST(ChromaticAberration, BlurSoftensEveryPlaneWithTheDerivedKernel) {
    const cv::Mat frame = random_frame(23, 31, 5);
    for (int blur = 1; blur <= 5; ++blur) {
        SCOPED_TRACE(blur);
        const cv::Mat out = apply_chromatic_aberration(frame, 0, 0, 0, blur);
        const int k = blur * 2 + 1;
        for (int c : {BLUE, GREEN, RED}) {
            cv::Mat expected;
            // Sigma 0 makes OpenCV derive it from the kernel size, which runs from 3 for blur 1 to
            // 11 for blur 5. Each plane is blurred by itself, so a mix-up of channels would be
            // noticed.
            cv::GaussianBlur(plane(frame, c), expected, cv::Size(k, k), 0);
            EXPECT_TRUE(same(plane(out, c), expected)) << "channel " << c;
        }
        EXPECT_FALSE(same(out, frame));
    }
}

// Each plane is shifted alone and then all three together, so an offset applied to the wrong plane
// cannot go unnoticed.
TEST(ChromaticAberration, ShiftMatchesWarpAffineForSmallOffsetsAndWidths) {
    // Includes planes narrower than the offset, where the mirror image
    // repeats outwards.
    for (int w : {1, 2, 3, 4, 5, 8, 11, 13, 24}) {
        const cv::Mat frame = random_frame(6, w, 100 + w);
        // At width 5 and offset 12 the source columns run from -12 to -8, beyond a single
        // reflection, so mirroring just once would read outside the row.
        for (int offset = -12; offset <= 12; ++offset) {
            SCOPED_TRACE(::testing::Message() << "width " << w << " offset " << offset);
            EXPECT_TRUE(same(apply_chromatic_aberration(frame, offset, 0, 0, 0),
                             reference_chromatic_aberration(frame, offset, 0, 0, 0)));
            EXPECT_TRUE(same(apply_chromatic_aberration(frame, 0, offset, 0, 0),
                             reference_chromatic_aberration(frame, 0, offset, 0, 0)));
            EXPECT_TRUE(same(apply_chromatic_aberration(frame, 0, 0, offset, 0),
                             reference_chromatic_aberration(frame, 0, 0, offset, 0)));
            EXPECT_TRUE(
                same(apply_chromatic_aberration(frame, offset, -offset, offset / 2, 0),
                     reference_chromatic_aberration(frame, offset, -offset, offset / 2, 0)));
        }
    }
}

TEST(ChromaticAberration, ShiftMatchesWarpAffineForLargeOffsets) {
    for (int w : {1, 7, 64, 333}) {
        const cv::Mat frame = random_frame(3, w, 200 + w);
        // An offset equal to the width, such as 333 at width 333, shows the plane fully mirrored:
        // output column 0 takes column -333, which reflects to 332.
        for (int offset : {-30000, -4097, -1000, -333, 333, 1000, 4097, 30000}) {
            SCOPED_TRACE(::testing::Message() << "width " << w << " offset " << offset);
            EXPECT_TRUE(same(apply_chromatic_aberration(frame, offset, -offset, 0, 0),
                             reference_chromatic_aberration(frame, offset, -offset, 0, 0)));
        }
    }
}

TEST(ChromaticAberration, HugeOffsetsRepeatTheMirrorImage) {
    // The mirrored plane repeats every 2 * w columns, so any offset acts as
    // its remainder; this holds up to the extremes of int.
    for (int w : {1, 5, 64}) {
        const cv::Mat frame = random_frame(4, w, 300 + w);
        // The offsets are held as long long so that the remainder below can be worked out without
        // overflow, even for INT_MIN.
        for (long long offset :
             {(long long)INT_MAX, (long long)INT_MIN, 1LL << 20, -(1LL << 24) - 3}) {
            SCOPED_TRACE(::testing::Message() << "width " << w << " offset " << offset);
            const long long period = 2LL * w;
            // The % operator keeps the sign of the dividend, hence the added period. For width 5
            // the period is 10: INT_MIN leaves -8, which becomes 2, and INT_MAX leaves 7. The
            // reference is given only this small offset.
            const int reduced = static_cast<int>(((offset % period) + period) % period);
            EXPECT_TRUE(same(apply_chromatic_aberration(frame, static_cast<int>(offset), 0, 0, 0),
                             reference_chromatic_aberration(frame, reduced, 0, 0, 0)));
        }
    }
}

// Shift and blur are combined here, which also fixes their order at the image edges. No case is
// all zero, so every call must return a new buffer and leave the frame as it was.
TEST(ChromaticAberration, MatchesReferenceBitForBit) {
    struct Case {
        int r, g, b, blur;
    };
    const Case cases[] = {
        {3, 0, 0, 0},    {0, 0, -2, 0}, {4, 0, -4, 0}, {-10, 10, 7, 0},
        {0, 0, 0, 1},    {0, 0, 0, 5},  {2, -1, 3, 2}, {-7, 0, 0, 3},
        {10, 10, 10, 4}, {1, 1, 1, -1}, {0, 5, 0, 5},  {-3, 9, -8, 1},
    };
    // The smallest images are narrower than the kernels, up to 11 wide for blur 5, so the blur has
    // to mirror its border more than once.
    const cv::Size sizes[] = {{1, 1}, {3, 2}, {17, 9}, {131, 97}, {320, 240}};
    for (const cv::Size size : sizes) {
        const cv::Mat frame = random_frame(size.height, size.width, size.area());
        const cv::Mat before = frame.clone();
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << size << " r " << c.r << " g " << c.g << " b "
                                              << c.b << " blur " << c.blur);
            const cv::Mat out = apply_chromatic_aberration(frame, c.r, c.g, c.b, c.blur);
            EXPECT_TRUE(same(out, reference_chromatic_aberration(frame, c.r, c.g, c.b, c.blur)));
            EXPECT_NE(out.data, frame.data);
        }
        EXPECT_TRUE(same(frame, before));
    }
}

TEST(ChromaticAberration, BlurOfLargeFramesMatchesOneWholeFrameBlur) {
    // Large frames are blurred in row bands; every band must see the rows
    // around it and the frame's own edges, for small and large kernels.
    const cv::Mat hd = random_frame(1080, 1920, 11);
    for (int blur : {1, 5}) {
        SCOPED_TRACE(blur);
        EXPECT_TRUE(same(apply_chromatic_aberration(hd, 10, -3, -10, blur),
                         reference_chromatic_aberration(hd, 10, -3, -10, blur)));
    }
    // Blur 40 means a kernel of 81, so each row needs 40 rows on either side. A band of a 240-row
    // frame may have to read far into its neighbours.
    const cv::Mat frame = random_frame(240, 320, 12);
    for (int blur : {2, 7, 12, 40}) {
        SCOPED_TRACE(blur);
        EXPECT_TRUE(same(apply_chromatic_aberration(frame, 0, 0, 0, blur),
                         reference_chromatic_aberration(frame, 0, 0, 0, blur)));
    }
}

TEST(ChromaticAberration, WorksOnAWindowIntoALargerImage) {
    const cv::Mat whole = random_frame(60, 80, 7);
    // The window shares the memory of the larger image, so its rows are not contiguous and have to
    // be reached through the row step.
    const cv::Mat window = whole(cv::Rect(5, 7, 41, 33));
    const cv::Mat before = whole.clone();
    // The reference gets a clone because OpenCV filters by default read real pixels around a
    // window. The expected result mirrors at the window's own edges, as if nothing lay outside it.
    EXPECT_TRUE(same(apply_chromatic_aberration(window, 3, -2, 5, 2),
                     reference_chromatic_aberration(window.clone(), 3, -2, 5, 2)));
    EXPECT_TRUE(same(apply_chromatic_aberration(window, 0, 0, 0, 3),
                     reference_chromatic_aberration(window.clone(), 0, 0, 0, 3)));
    EXPECT_TRUE(same(apply_chromatic_aberration(window, 0, 0, 0, -1), window));
    EXPECT_TRUE(same(whole, before));
}

// The kernel size is blur * 2 + 1, which overflows an int for INT_MAX, so the limit must be
// checked before that sum. Blur 60 gives a kernel of 121 and must still work on an 8 x 8 frame:
// the limit does not depend on the image size.
TEST(ChromaticAberration, AbsurdBlurIsRefusedWithoutOverflow) {
    const cv::Mat frame = random_frame(8, 8, 8);
    EXPECT_THROW(apply_chromatic_aberration(frame, 0, 0, 0, 2048), std::invalid_argument);
    EXPECT_THROW(apply_chromatic_aberration(frame, 1, 0, 0, INT_MAX), std::invalid_argument);
    EXPECT_NO_THROW(apply_chromatic_aberration(frame, 0, 0, 0, 60));
}

}  // namespace
}  // namespace qm
