// Image sequences found by pattern, by one frame or by folder, checked for
// gaps, sizes and company, and written as a clip that gives the images back.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/support/alpha_media.h"
#include "tests/support/media.h"
#include "tests/support/process.h"
#include "video/frame_decoder.h"
#include "video/image_sequence.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

// The width comes from the digits argument through the star, so ("f", 3, 4, ".png") gives
// f0003.png. A number with more digits than that is written in full, not cut.
std::string numbered(const std::string& prefix, long long n, int digits, const std::string& ext) {
    char text[32];
    std::snprintf(text, sizeof text, "%0*lld", digits, n);
    return prefix + text + ext;
}

// Writes frames as name_<number>.ext from `first`; returns the images.
std::vector<cv::Mat> write_sequence(const fs::path& folder, const std::string& prefix, long long first,
                                    int digits, int count, const std::string& ext = ".png",
                                    bool alpha = false) {
    // An existing folder is fine here, which lets a test put two sequences with different prefixes
    // side by side.
    fs::create_directories(folder);
    std::vector<cv::Mat> frames = alpha_fixture(48, 32, count);
    for (int i = 0; i < count; ++i) {
        // Converted in place before writing, so the returned images have the same channels as the
        // files and callers can compare decoded frames with them directly.
        if (!alpha) cv::cvtColor(frames[i], frames[i], cv::COLOR_BGRA2BGR);
        cv::imwrite((folder / numbered(prefix, first + i, digits, ext)).string(), frames[i]);
    }
    return frames;
}

TEST(ImageSequence, TheThreeFormsFindTheSameFrames) {
    struct Case {
        long long first;
        int digits;
    };
    // 1001 at four digits has no leading zero, while at five it becomes 01001, so the digit count
    // has to be found both with and without padding to go by.
    for (const Case c : {Case{0, 4}, Case{1001, 4}, Case{1, 5}, Case{1001, 5}}) {
        SCOPED_TRACE(std::to_string(c.first) + " %0" + std::to_string(c.digits) + "d");
        TempDir dir;
        write_sequence(dir / "seq", "shot_", c.first, c.digits, 4);
        const std::string pattern = "shot_%0" + std::to_string(c.digits) + "d.png";
        const auto by_pattern = sequence_of_input(dir / "seq" / pattern);
        // Names the third of the four frames; the checks below still expect c.first as the first
        // number, so the search must also run backwards from the frame it is given.
        const auto by_frame = sequence_of_input(dir / "seq" / numbered("shot_", c.first + 2, c.digits, ".png"));
        const auto by_folder = sequence_of_input(dir / "seq");
        for (const auto* found : {&by_pattern, &by_frame, &by_folder}) {
            ASSERT_TRUE(found->has_value());
            EXPECT_EQ((*found)->first_number, c.first);
            ASSERT_EQ((*found)->frames.size(), 4u);
            EXPECT_EQ((*found)->frames[3].filename(), numbered("shot_", c.first + 3, c.digits, ".png"));
            EXPECT_EQ((*found)->pattern, pattern);
        }
    }
    TempDir dir;
    write_file(dir / "clip.mp4", "x");
    // A file that is no sequence gives an empty result rather than a SequenceError.
    EXPECT_FALSE(sequence_of_input(dir / "clip.mp4"));
}

// Each refusal has a block and a temporary folder of its own, because folder detection looks at
// everything lying there and leftovers of one case would change the next.
TEST(ImageSequence, RefusesGapsMixedSizesTwoSequencesAndNoImages) {
    {
        TempDir dir;
        write_sequence(dir.path(), "f", 1, 4, 5);
        // Leaves 1, 2, 4 and 5, so the gap lies inside the sequence and cannot pass for a shorter
        // one.
        fs::remove(dir / "f0003.png");
        try {
            sequence_in_folder(dir.path());
            // Reached only when nothing was thrown; the try block is there because both the
            // message and the kind are checked.
            ADD_FAILURE();
        } catch (const SequenceError& e) {
            EXPECT_EQ(std::string(e.what()), "Gap in the image sequence f%04d.png: frame 3 is missing");
            EXPECT_EQ(e.kind, SequenceError::Kind::gap);
        }
        // The pattern and the single-frame form must refuse the same gap, even when the named
        // frame lies before it.
        EXPECT_THROW(sequence_of_input(dir / "f%04d.png"), SequenceError);
        EXPECT_THROW(sequence_of_input(dir / "f0001.png"), SequenceError);
    }
    {
        TempDir dir;
        write_sequence(dir.path(), "f", 1, 4, 3);
        // Number 4 continues 1 to 3, so the numbering is whole and only the size, 10x10 against
        // 48x32, can be refused.
        cv::imwrite((dir / "f0004.png").string(), cv::Mat(10, 10, CV_8UC3, cv::Scalar(1, 2, 3)));
        try {
            write_sequence_clip(sequence_in_folder(dir.path()), (dir / "c.mkv").string(), 24);
            ADD_FAILURE();
        } catch (const SequenceError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Images of different sizes in the sequence: f0004.png is 10x10, f0001.png is 48x32");
            EXPECT_EQ(e.kind, SequenceError::Kind::mixed_sizes);
        }
    }
    {
        TempDir dir;
        write_sequence(dir.path(), "a_", 1, 4, 2);
        write_sequence(dir.path(), "b_", 1, 4, 2);
        // Checks that something is thrown at all: the try block below has no failure line and
        // would pass silently without an exception.
        EXPECT_THROW(sequence_in_folder(dir.path()), SequenceError);
        try {
            sequence_in_folder(dir.path());
        } catch (const SequenceError& e) {
            EXPECT_EQ(std::string(e.what()), "More than one image sequence: a_%04d.png and b_%04d.png");
            EXPECT_EQ(e.kind, SequenceError::Kind::several);
        }
    }
    {
        TempDir dir;
        write_file(dir / "notes.txt", "x");
        // Numbered like a frame but starting with a dot: it must not count as an image, so the
        // folder is reported as having none.
        write_file(dir / ".hidden0001.png", "x");
        try {
            sequence_in_folder(dir.path());
            ADD_FAILURE();
        } catch (const SequenceError& e) {
            EXPECT_EQ(std::string(e.what()), "No images found");
            EXPECT_EQ(e.kind, SequenceError::Kind::no_images);
        }
    }
}

TEST(ImageSequence, WritesAClipThatGivesTheImagesBack) {
    TempDir dir;
    // Opaque: OpenCV's reader gives the images byte for byte.
    const std::vector<cv::Mat> opaque = write_sequence(dir / "o", "o_", 1001, 4, 5);
    const SequenceClip o = write_sequence_clip(sequence_in_folder(dir / "o"), (dir / "o.mkv").string(), 30);
    EXPECT_EQ(o.total_frames, 5);
    EXPECT_FALSE(o.alpha);
    EXPECT_FALSE(clip_has_alpha((dir / "o.mkv").string()));
    const std::vector<cv::Mat> decoded = decode_frames(dir / "o.mkv");
    ASSERT_EQ(decoded.size(), 5u);
    // NORM_INF is the largest difference in any channel of any pixel, so 0 means the images are
    // identical.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(cv::norm(decoded[i], opaque[i], cv::NORM_INF), 0) << i;

    // With alpha: the alpha decoder gives the BGRA images back.
    const std::vector<cv::Mat> alpha = write_sequence(dir / "a", "a_", 0, 5, 4, ".png", true);
    const SequenceClip a = write_sequence_clip(sequence_in_folder(dir / "a"), (dir / "a.mkv").string(), 24);
    EXPECT_TRUE(a.alpha);
    ASSERT_TRUE(clip_has_alpha((dir / "a.mkv").string()));
    auto decoder = FrameDecoder::open_alpha((dir / "a.mkv").string(), 1);
    // Stops the test here, since the loop below dereferences the decoder.
    ASSERT_TRUE(decoder);
    for (int i = 0; i < 4; ++i) {
        cv::Mat f;
        ASSERT_TRUE(decoder->read(f));
        EXPECT_EQ(cv::norm(f, alpha[i], cv::NORM_INF), 0) << i;
    }

    // 16 bits are taken at 8 and said so.
    fs::create_directories(dir / "deep");
    // 257 * v is the 8-bit value v spread over 16 bits: 2570 comes back as 10, 51400 as 200 and
    // 65535 as 255, whether it is divided by 257 or loses its low byte.
    cv::Mat deep(8, 8, CV_16UC3, cv::Scalar(257 * 10, 257 * 200, 65535));
    cv::imwrite((dir / "deep" / "d_01.png").string(), deep);
    cv::imwrite((dir / "deep" / "d_02.png").string(), deep);
    const SequenceClip d = write_sequence_clip(sequence_in_folder(dir / "deep"), (dir / "d.mkv").string(), 24);
    // Reports the depth of the source images, although the clip's frames are read back below as
    // 8-bit pixels.
    EXPECT_EQ(d.bit_depth, 16);
    const std::vector<cv::Mat> eight = decode_frames(dir / "d.mkv");
    ASSERT_EQ(eight.size(), 2u);
    EXPECT_EQ(eight[0].at<cv::Vec3b>(3, 3), cv::Vec3b(10, 200, 255));
}

TEST(ImageSequence, FrameRatesOfFieldsAndOptions) {
    EXPECT_EQ(parse_sequence_fps("24"), 24.0);
    EXPECT_EQ(parse_sequence_fps("23.976"), 23.976);
    // Dereferenced because this macro compares plain doubles; it allows for rounding in the
    // division, about 29.97 here.
    EXPECT_DOUBLE_EQ(*parse_sequence_fps("30000/1001"), 30000.0 / 1001);
    // Text after the number, a zero denominator and a rate as high as 5000 are refused just like
    // zero, negative and empty input, each with an empty result and no exception.
    for (const char* bad : {"", "0", "-1", "abc", "24fps", "1/0", "5000"})
        EXPECT_FALSE(parse_sequence_fps(bad)) << bad;
}

}  // namespace
}  // namespace qm::test
