// Converting GIFs into five-second looping clips, read back with OpenCV's
// own decoder: each output frame's source frame is recognised by its colour.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <opencv2/videoio.hpp>

#include "tests/support/process.h"
#include "tests/video/gif_writer.h"
#include "video/gif.h"

namespace qm::test {
namespace {

// The tests write small GIFs, convert them and check both the returned GifConversion and the clip
// itself. read_back reduces the clip to one palette index per decoded frame, and because flat GIFs
// give each frame its own colour, that index is also the GIF frame number. The expected lists are
// written out or built by repeat_pattern and blocks. Failure tests go through conversion_error,
// which turns the exception into text to compare.
struct ReadBack {
    std::vector<int> sources;  // palette index nearest to each frame's colour
    double worst_distance = 0;  // of any frame to its nearest palette colour
    int width = 0, height = 0;
    double fps = 0;
};

ReadBack read_back(const std::filesystem::path& clip, const std::vector<Rgb>& palette) {
    ReadBack out;
    cv::VideoCapture cap(clip.string());
    if (!cap.isOpened()) throw std::runtime_error("cannot open " + clip.string());
    out.width = static_cast<int>(cap.get(cv::CAP_PROP_FRAME_WIDTH));
    out.height = static_cast<int>(cap.get(cv::CAP_PROP_FRAME_HEIGHT));
    out.fps = cap.get(cv::CAP_PROP_FPS);
    cv::Mat frame;
    // Counts frames by decoding until the reader runs dry, so sources.size() does not depend on a
    // frame count stated by the container.
    while (cap.read(frame)) {
        // Mean over the middle, away from block edges; frames are BGR.
        cv::Rect middle(frame.cols / 4, frame.rows / 4, frame.cols / 2, frame.rows / 2);
        cv::Scalar mean = cv::mean(frame(middle));
        int best = -1;
        double best_distance = std::numeric_limits<double>::max();
        for (std::size_t i = 0; i < palette.size(); ++i) {
            // The palette is RGB and the mean is BGR, hence the crossed indices.
            double d = std::hypot(mean[2] - palette[i][0], mean[1] - palette[i][1], mean[0] - palette[i][2]);
            if (d < best_distance) best_distance = d, best = static_cast<int>(i);
        }
        out.sources.push_back(best);
        // Some index is nearest even for a garbled frame; the worst distance lets a test reject
        // such a match.
        out.worst_distance = std::max(out.worst_distance, best_distance);
    }
    return out;
}

// Cycles through the pattern and may stop partway: {0, 1, 2, 2} with count 50 ends in 0, 1.
std::vector<int> repeat_pattern(const std::vector<int>& pattern, int count) {
    std::vector<int> out;
    for (int k = 0; k < count; ++k) out.push_back(pattern[static_cast<std::size_t>(k) % pattern.size()]);
    return out;
}

// Shows each GIF frame for block output frames in a row, then wraps: blocks(10, 2, 50) is ten 0s,
// ten 1s, ten 0s, ten 1s, ten 0s.
std::vector<int> blocks(int block, int frames, int count) {
    std::vector<int> out;
    for (int k = 0; k < count; ++k) out.push_back((k / block) % frames);
    return out;
}

using Delays = std::vector<std::optional<int>>;

struct ConvertCase {
    const char* name;
    Delays delays_cs;
    double fps;
    // When empty, the order is not compared; the 70 ms case leaves it so and has a test of its
    // own.
    std::vector<int> sources;  // GIF frame of every output frame
};

// The rate stays between 10 and 30: frames of 1000 ms would give 1 fps but get 10, and frames of
// 20 ms would give 50 but get 30. At 30 fps output frame k falls at k * 33.3 ms, so 0, 33, 67,
// 100, 133 and 167 ms land in GIF frames 0, 1, 3, 5, 6 and 8, and at 200 ms the loop restarts.
TEST(GifConversion, WritesTheLoopedFramesAtTheClampedRate) {
    const ConvertCase cases[] = {
        {"100, 100 and 200 ms", {10, 10, 20}, 10.0, repeat_pattern({0, 1, 2, 2}, 50)},
        {"two frames of 1000 ms", {100, 100}, 10.0, blocks(10, 2, 50)},
        {"100 frames of 100 ms", Delays(100, 10), 10.0, blocks(1, 100, 50)},
        {"frames of 20 ms", Delays(10, 2), 30.0, repeat_pattern({0, 1, 3, 5, 6, 8}, 150)},
        {"three frames of 70 ms", {7, 7, 7}, 1000.0 / 70.0, {}},
        {"one frame without a duration", {std::nullopt}, 10.0, std::vector<int>(50, 0)},
        {"zero durations", {0, 0, 0}, 10.0, blocks(1, 3, 50)},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GifSpec spec = flat_gif(64, 48, c.delays_cs);
        write_gif(dir / "in.gif", spec);
        const auto out = dir / "out.mp4";
        // Keeps the previous case's clip from being read back if this conversion writes nothing.
        std::filesystem::remove(out);
        GifConversion result = convert_gif_to_video((dir / "in.gif").string(), out.string(), 5.0);
        EXPECT_EQ(result.width, 64);
        EXPECT_EQ(result.height, 48);
        EXPECT_DOUBLE_EQ(result.fps, c.fps);
        // The cast truncates: 5 s at 1000/70 fps is 71.4, so 71 frames.
        EXPECT_EQ(result.total_frames, static_cast<int>(5.0 * c.fps));

        ReadBack clip = read_back(out, spec.global_palette);
        EXPECT_EQ(clip.width, 64);
        EXPECT_EQ(clip.height, 48);
        // This rate has been through the container, so it gets a tolerance that result.fps does
        // not need.
        EXPECT_NEAR(clip.fps, c.fps, 0.01);
        EXPECT_EQ(clip.sources.size(), static_cast<std::size_t>(result.total_frames));
        // Compression shifts colours a little, so an exact match cannot be asked for.
        EXPECT_LT(clip.worst_distance, 20.0);
        if (!c.sources.empty()) {
            EXPECT_EQ(clip.sources, c.sources);
        }
    }
}

// Output frame k falls at k * 70 ms, right where the picture changes, so rounding in floating
// point decides which side it lands on. Exact arithmetic would give 0, 1, 2, 0, 1, 2; here frame 1
// still shows 0, yet frame 5 already shows 2. Changing how times are computed, even in an
// equivalent formula, can alter this list.
TEST(GifConversion, SeventyMillisecondFramesKeepTheEarlierFrameAtExactTimes) {
    TempDir dir;
    GifSpec spec = flat_gif(64, 48, {7, 7, 7});
    write_gif(dir / "in.gif", spec);
    GifConversion result = convert_gif_to_video((dir / "in.gif").string(), (dir / "out.mp4").string(), 5.0);
    EXPECT_EQ(result.fps, 14.285714285714286);
    EXPECT_EQ(result.total_frames, 71);
    ReadBack clip = read_back(dir / "out.mp4", spec.global_palette);
    // Must stop the test on a mismatch, since the next check takes nine elements without looking
    // at the size.
    ASSERT_EQ(clip.sources.size(), 71u);
    EXPECT_EQ(std::vector<int>(clip.sources.begin(), clip.sources.begin() + 9),
              (std::vector<int>{0, 0, 1, 0, 0, 2, 0, 1, 1}));
}

TEST(GifConversion, ReportsTheGifsSizeWhileTheClipStoresEvenSizes) {
    TempDir dir;
    GifSpec spec = flat_gif(33, 25, {10, 10});
    write_gif(dir / "in.gif", spec);
    GifConversion result = convert_gif_to_video((dir / "in.gif").string(), (dir / "out.mp4").string(), 5.0);
    // The result keeps 33x25 while the file holds 32x24, so it cannot serve as the clip's stored
    // size.
    EXPECT_EQ(result.width, 33);
    EXPECT_EQ(result.height, 25);
    ReadBack clip = read_back(dir / "out.mp4", spec.global_palette);
    EXPECT_EQ(clip.width, 32);
    EXPECT_EQ(clip.height, 24);
    EXPECT_EQ(clip.sources, blocks(1, 2, 50));
}

// Catches only std::runtime_error; another type, such as cv::Exception, escapes and fails the
// test. A conversion that succeeds yields "(no error)", which matches no expected message.
std::string conversion_error(const std::filesystem::path& gif, const std::filesystem::path& out) {
    try {
        convert_gif_to_video(gif.string(), out.string(), 5.0);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(GifConversion, FailuresCarryTheirDescription) {
    TempDir dir;
    GifSpec no_frames;
    no_frames.global_palette = {{1, 2, 3}, {4, 5, 6}};
    write_gif(dir / "empty-animation.gif", no_frames);
    EXPECT_EQ(conversion_error(dir / "empty-animation.gif", dir / "a.mp4"), "No frames found in GIF");
    // A GIF without frames must leave no output file behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "a.mp4"));

    write_file(dir / "text.gif", "just some text\n");
    EXPECT_EQ(conversion_error(dir / "text.gif", dir / "b.mp4"), "Data is not in GIF format");

    EXPECT_EQ(conversion_error(dir / "absent.gif", dir / "c.mp4"), "Failed to open given file");
}

TEST(GifConversion, AWriterThatCannotOpenIsAFailure) {
    TempDir dir;
    write_gif(dir / "in.gif", flat_gif(16, 16, {10}));
    const std::string error = conversion_error(dir / "in.gif", dir / "no-such-folder" / "out.mp4");
    // rfind with position 0 can match only at the start, making this a prefix check; the rest of
    // the message is free to vary and is printed on failure.
    EXPECT_EQ(error.rfind("Could not open a video writer", 0), 0u) << error;

    // "mp4v" rounds sizes down to even ones, so a GIF one pixel wide or
    // high has no size the writer accepts.
    for (auto [w, h] : {std::pair{1, 1}, {1, 6}, {6, 1}}) {
        // A side of 1 rounds down to 0, so 1x6 would become 0x6; the three sizes cover width,
        // height and both.
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        write_gif(dir / "thin.gif", flat_gif(w, h, {10}));
        const std::string thin = conversion_error(dir / "thin.gif", dir / "thin.mp4");
        EXPECT_EQ(thin.rfind("Could not open a video writer", 0), 0u) << thin;
    }
}

}  // namespace
}  // namespace qm::test
