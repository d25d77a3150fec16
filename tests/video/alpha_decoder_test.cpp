// Clips with alpha keep it through decoding: lossless formats give the
// drawn frames exactly, lossy ones within their codec's precision, and
// WebM's alpha side stream is read; clips without alpha are not taken.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "tests/support/alpha_media.h"
#include "tests/support/media.h"
#include "tests/support/process.h"
#include "video/frame_decoder.h"
#include "video/video_packets.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

struct AlphaFormat {
    const char* name;
    const char* file;
    std::vector<std::string> args;
    const char* ffmpeg_decoder;  // how ffmpeg itself reads the alpha
    // Largest difference from the drawn frames: in alpha, and in colour
    // where alpha is at least 128 (colour under little alpha is the codec's
    // to lose).
    int alpha_bound;
    int colour_bound;
};

std::vector<cv::Mat> decode_all(FrameDecoder& decoder) {
    std::vector<cv::Mat> frames;
    cv::Mat f;
    while (decoder.read(f)) frames.push_back(f.clone());
    return frames;
}

int colour_difference_where_opaque(const std::vector<cv::Mat>& got, const std::vector<cv::Mat>& want) {
    int worst = 0;
    for (std::size_t i = 0; i < got.size() && i < want.size(); ++i)
        for (int y = 0; y < want[i].rows; ++y)
            for (int x = 0; x < want[i].cols; ++x) {
                const auto w = want[i].at<cv::Vec4b>(y, x);
                const auto g = got[i].at<cv::Vec4b>(y, x);
                if (w[3] < 128) continue;
                for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(w[c] - g[c]));
            }
    return worst;
}

class AlphaClipIn : public testing::TestWithParam<AlphaFormat> {};

TEST_P(AlphaClipIn, KeepsAlphaThroughDecoding) {
    const AlphaFormat& format = GetParam();
    TempDir dir;
    const fs::path clip = dir / format.file;
    const std::vector<cv::Mat> drawn = alpha_fixture(96, 64, 12);
    write_alpha_clip(clip, drawn, format.args);
    ASSERT_TRUE(clip_has_alpha(clip.string()));

    auto decoder = FrameDecoder::open_alpha(clip.string(), 2);
    ASSERT_TRUE(decoder);
    const std::vector<cv::Mat> ours = decode_all(*decoder);
    ASSERT_EQ(ours.size(), drawn.size());
    EXPECT_EQ(ours[0].type(), CV_8UC4);
    EXPECT_LE(channel_difference(ours, drawn, 3), format.alpha_bound);
    EXPECT_LE(colour_difference_where_opaque(ours, drawn), format.colour_bound);
    // The same frames as ffmpeg's own decoding to BGRA (both convert with
    // swscale from the decoded pixels).
    const std::vector<cv::Mat> theirs = ffmpeg_bgra_frames(clip, format.ffmpeg_decoder);
    for (int c = 0; c < 4; ++c) EXPECT_LE(channel_difference(ours, theirs, c), 1) << "channel " << c;

    // A move to a later frame gives that frame.
    const std::optional<FrameTimes> times = read_frame_times(clip.string(), 64);
    ASSERT_TRUE(times);
    auto moved = FrameDecoder::open_alpha(clip.string(), 2);
    ASSERT_TRUE(moved && moved->move_to(7, *times));
    cv::Mat seventh;
    ASSERT_TRUE(moved->read(seventh));
    EXPECT_EQ(cv::norm(seventh, ours[7], cv::NORM_INF), 0);
}

// Bounds as measured on the fixture (ProRes 4444: alpha 1, colour 1; VP9 at
// CRF 20: alpha 12, colour 27, at the disc's edges), with a little to spare.
INSTANTIATE_TEST_SUITE_P(
    Formats, AlphaClipIn,
    testing::Values(
        AlphaFormat{"ProRes4444", "clip.mov",
                    {"-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le"}, "", 1, 2},
        AlphaFormat{"QuickTimeAnimation", "clip.mov", {"-c:v", "qtrle", "-pix_fmt", "argb"}, "", 0, 0},
        AlphaFormat{"PngInMov", "clip.mov", {"-c:v", "png", "-pix_fmt", "rgba"}, "", 0, 0},
        AlphaFormat{"PngInMkv", "clip.mkv", {"-c:v", "png", "-pix_fmt", "rgba"}, "", 0, 0},
        AlphaFormat{"Ffv1", "clip.mkv", {"-c:v", "ffv1", "-pix_fmt", "bgra"}, "", 0, 0},
        AlphaFormat{"AnimatedPng", "clip.apng", {"-c:v", "apng", "-pix_fmt", "rgba", "-plays", "0"}, "", 0, 0},
        AlphaFormat{"WebmVp9", "clip.webm",
                    {"-c:v", "libvpx-vp9", "-pix_fmt", "yuva420p", "-auto-alt-ref", "0", "-crf", "20",
                     "-b:v", "0"},
                    "libvpx-vp9", 14, 30}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AlphaClipIn, ClipsWithoutAlphaAreNotTaken) {
    TempDir dir;
    const std::vector<cv::Mat> drawn = alpha_fixture(64, 48, 3);
    const std::vector<std::pair<const char*, std::vector<std::string>>> opaque = {
        {"h264.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}},
        {"bgr0.mkv", {"-c:v", "ffv1", "-pix_fmt", "bgr0"}},
        {"rgb.mov", {"-c:v", "png", "-pix_fmt", "rgb24"}},
        {"yuv.webm", {"-c:v", "libvpx-vp9", "-pix_fmt", "yuv420p"}},
        {"422.mov", {"-c:v", "prores_ks", "-profile:v", "3", "-pix_fmt", "yuv422p10le"}},
    };
    for (const auto& [name, args] : opaque) {
        const fs::path clip = dir / name;
        write_alpha_clip(clip, drawn, args);
        EXPECT_FALSE(clip_has_alpha(clip.string())) << name;
        EXPECT_FALSE(FrameDecoder::open_alpha(clip.string(), 1)) << name;
    }
    write_file(dir / "text.mp4", "not a clip");
    EXPECT_FALSE(clip_has_alpha((dir / "text.mp4").string()));
    EXPECT_FALSE(clip_has_alpha((dir / "missing.mov").string()));
}

}  // namespace
}  // namespace qm::test
