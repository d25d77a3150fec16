// An image sequence read straight from its files: decoded ahead on several
// threads yet handed out in number order, from any first frame, passing over
// the frames not wanted, with every frame as the first one is (alpha or
// not), and a frame that cannot be read failing at its own place.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/support/alpha_media.h"
#include "tests/support/process.h"
#include "video/image_sequence.h"
#include "video/sequence_reader.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

// Frames that differ from each other, some of them noise that takes far
// longer to decode than the flat ones beside them: decoded on several
// threads, they finish out of order.
std::vector<cv::Mat> write_frames(const fs::path& folder, int count) {
    fs::create_directories(folder);
    std::vector<cv::Mat> frames;
    cv::RNG rng(7);
    for (int i = 0; i < count; ++i) {
        cv::Mat frame(96, 128, CV_8UC3, cv::Scalar(i * 9 % 256, 40, 200));
        if (i % 3 == 0) rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
        cv::putText(frame, std::to_string(i), {10, 60}, cv::FONT_HERSHEY_SIMPLEX, 1.5, {255, 255, 255}, 2);
        char name[32];
        std::snprintf(name, sizeof name, "f_%04d.png", 100 + i);
        cv::imwrite((folder / name).string(), frame);
        frames.push_back(frame);
    }
    return frames;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(SequenceReader, HandsOutFramesInOrderFromAnyStartPassingOverTheUnwanted) {
    TempDir dir;
    const std::vector<cv::Mat> frames = write_frames(dir / "s", 24);
    const ImageSequence sequence = sequence_in_folder(dir / "s");
    struct Case {
        const char* name;
        long long first, end;
        int every;  // the frames wanted: those whose index is a multiple
        int threads;
    };
    for (const Case c : {Case{"all, four threads", 0, 24, 1, 4}, Case{"from 5 to 17", 5, 17, 1, 3},
                         Case{"every third from 2", 2, 24, 3, 4}, Case{"past the end", 20, 99, 1, 2},
                         Case{"one thread", 0, 24, 2, 1}}) {
        SCOPED_TRACE(c.name);
        SequenceReader reader(sequence, c.threads);
        EXPECT_EQ(reader.figures().total_frames, 24);
        EXPECT_EQ(reader.figures().width, 128);
        EXPECT_FALSE(reader.figures().alpha);
        reader.start(c.first, c.end, [every = c.every](long long i) { return i % every == 0; });
        for (long long i = c.first; i < std::min(c.end, 24LL); ++i) {
            SCOPED_TRACE(i);
            if (i % c.every != 0) {
                ASSERT_TRUE(reader.grab());
                continue;
            }
            cv::Mat frame;
            ASSERT_TRUE(reader.read(frame));
            EXPECT_TRUE(same(frame, frames[i]));
        }
        cv::Mat after;
        EXPECT_FALSE(reader.read(after));
        EXPECT_FALSE(reader.grab());
    }
    // A frame passed over by the threads is still read when asked for.
    SequenceReader reader(sequence, 2);
    reader.start(0, 4, [](long long i) { return i != 1; });
    cv::Mat frame;
    ASSERT_TRUE(reader.read(frame));
    ASSERT_TRUE(reader.read(frame));
    EXPECT_TRUE(same(frame, frames[1]));
}

TEST(SequenceReader, EveryFrameTakesTheFirstOnesAlpha) {
    TempDir dir;
    std::vector<cv::Mat> rgba = alpha_fixture(48, 32, 3);
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "o");
    cv::Mat opaque;
    cv::cvtColor(rgba[1], opaque, cv::COLOR_BGRA2BGR);
    // With alpha first, an opaque image gets alpha 255; opaque first, an
    // image's alpha is dropped.
    cv::imwrite((dir / "a" / "a_1.png").string(), rgba[0]);
    cv::imwrite((dir / "a" / "a_2.png").string(), opaque);
    cv::imwrite((dir / "o" / "o_1.png").string(), opaque);
    cv::imwrite((dir / "o" / "o_2.png").string(), rgba[2]);

    SequenceReader with_alpha(sequence_in_folder(dir / "a"));
    EXPECT_TRUE(with_alpha.figures().alpha);
    cv::Mat frame;
    ASSERT_TRUE(with_alpha.read(frame));
    EXPECT_TRUE(same(frame, rgba[0]));
    ASSERT_TRUE(with_alpha.read(frame));
    cv::Mat want;
    cv::cvtColor(opaque, want, cv::COLOR_BGR2BGRA);
    EXPECT_TRUE(same(frame, want));

    SequenceReader without(sequence_in_folder(dir / "o"));
    EXPECT_FALSE(without.figures().alpha);
    ASSERT_TRUE(without.read(frame));
    ASSERT_TRUE(without.read(frame));
    cv::cvtColor(rgba[2], want, cv::COLOR_BGRA2BGR);
    EXPECT_TRUE(same(frame, want));
}

TEST(SequenceReader, AFrameThatCannotBeReadFailsAfterTheFramesBeforeIt) {
    struct Case {
        const char* name;
        SequenceError::Kind kind;
        std::string message;
    };
    for (const Case& c : {Case{"unreadable", SequenceError::Kind::unreadable, "Cannot read the image f_0105.png"},
                          Case{"smaller", SequenceError::Kind::mixed_sizes,
                               "Images of different sizes in the sequence: f_0105.png is 10x10, f_0100.png is 128x96"}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::vector<cv::Mat> frames = write_frames(dir / "s", 12);
        if (c.kind == SequenceError::Kind::unreadable)
            write_file(dir / "s" / "f_0105.png", "\x89PNG\r\n\x1a\n not a picture");
        else
            cv::imwrite((dir / "s" / "f_0105.png").string(), cv::Mat(10, 10, CV_8UC3, cv::Scalar(1, 2, 3)));
        SequenceReader reader(sequence_in_folder(dir / "s"), 4);
        reader.start(0, 12);
        for (int i = 0; i < 5; ++i) {
            cv::Mat frame;
            ASSERT_TRUE(reader.read(frame)) << i;
            EXPECT_TRUE(same(frame, frames[i])) << i;
        }
        try {
            cv::Mat frame;
            reader.read(frame);
            ADD_FAILURE() << "frame 5 was read";
        } catch (const SequenceError& e) {
            EXPECT_EQ(e.kind, c.kind);
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
    // Without a readable first image there are no figures.
    TempDir dir;
    write_frames(dir / "s", 2);
    write_file(dir / "s" / "f_0100.png", "nothing");
    try {
        SequenceReader reader(sequence_in_folder(dir / "s"));
        ADD_FAILURE();
    } catch (const SequenceError& e) {
        EXPECT_EQ(e.kind, SequenceError::Kind::unreadable);
    }
}

}  // namespace
}  // namespace qm::test
