// The decoder that leaves out the frames nothing refers to: where it is
// offered, it delivers OpenCV's frames byte for byte, from the start and
// after a move to any frame, and it refuses clips it cannot number or where
// leaving frames out saves nothing. Opened in place of OpenCV's capture, it
// gives the capture's frames and figures for every clip it takes, and
// leaves to the capture the clips whose figures or pictures the capture
// makes otherwise.
#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "tests/support/media.h"
#include "tests/support/process.h"
#include "video/frame_decoder.h"
#include "video/video_packets.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

bool same(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() &&
           (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0);
}

// x264's own choice of frame types (B-frames, some of them referred to),
// with key frames 50 apart.
ClipSpec with_b_frames(ClipSpec spec) {
    spec.frames = 120;
    spec.pattern = "testsrc2";
    spec.keyint = 50;
    spec.output_args.insert(spec.output_args.begin(), {"-preset", "medium", "-sc_threshold", "0"});
    return spec;
}

struct Offered {
    const char* name;
    ClipSpec spec;
};

class FrameDecoderOffered : public testing::TestWithParam<Offered> {};

TEST_P(FrameDecoderOffered, DeliversOpenCVsFramesFromTheStartAndAfterAnyMove) {
    TempDir dir;
    const fs::path clip = dir / "clip.mp4";
    make_clip(clip, GetParam().spec);
    const std::vector<cv::Mat> want = decode_frames(clip);
    ASSERT_EQ(want.size(), 120u);
    EXPECT_TRUE(same_first_frame_as_opencv(clip.string(), 2));
    EXPECT_TRUE(gives_first_frame(clip.string(), want[0], 1));
    EXPECT_FALSE(gives_first_frame(clip.string(), want[1], 1));
    cv::Mat touched = want[0].clone();
    touched.at<cv::Vec3b>(touched.rows - 1, touched.cols - 1)[2] ^= 1;
    EXPECT_FALSE(gives_first_frame(clip.string(), touched, 1));

    auto decoder = FrameDecoder::open(clip.string(), 2);
    ASSERT_TRUE(decoder);
    cv::Mat frame;
    for (std::size_t i = 0; i < want.size(); ++i) {
        ASSERT_TRUE(decoder->read(frame)) << "frame " << i;
        ASSERT_TRUE(same(frame, want[i])) << "frame " << i;
    }
    EXPECT_FALSE(decoder->grab());

    // Within the first key frame's run, onto, just before and after a key
    // frame, and the last frames.
    for (int target : {1, 2, 17, 49, 50, 51, 77, 99, 100, 117, 119}) {
        SCOPED_TRACE("moved to " + std::to_string(target));
        const auto times = read_frame_times(clip.string(), target + 64);
        ASSERT_TRUE(times);
        for (int threads : {1, 3}) {
            auto moved = FrameDecoder::open(clip.string(), threads);
            ASSERT_TRUE(moved);
            ASSERT_TRUE(moved->move_to(target, *times));
            const int last = std::min<int>(target + 4, static_cast<int>(want.size()) - 1);
            for (int i = target; i <= last; ++i) {
                ASSERT_TRUE(moved->read(frame)) << "frame " << i;
                ASSERT_TRUE(same(frame, want[i])) << "frame " << i << ", " << threads << " threads";
            }
        }
    }

    // A decoder that has delivered frames moves on from where it stands:
    // within a key frame's run, onto a key frame, across one, to the end.
    const auto times = read_frame_times(clip.string(), 120);
    ASSERT_TRUE(times);
    for (auto [from, to] : {std::pair{0, 24}, {10, 49}, {20, 50}, {30, 77}, {51, 100}, {60, 119}}) {
        SCOPED_TRACE("read to " + std::to_string(from) + ", moved on to " + std::to_string(to));
        auto moved = FrameDecoder::open(clip.string(), 3);
        ASSERT_TRUE(moved);
        for (int i = 0; i <= from; ++i) ASSERT_TRUE(moved->read(frame));
        ASSERT_TRUE(moved->move_to(to, *times));
        const int last = std::min<int>(to + 4, static_cast<int>(want.size()) - 1);
        for (int i = to; i <= last; ++i) {
            ASSERT_TRUE(moved->read(frame)) << "frame " << i;
            ASSERT_TRUE(same(frame, want[i])) << "frame " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Clips, FrameDecoderOffered,
    testing::Values(
        Offered{"plain", with_b_frames({.width = 160, .height = 96})},
        // 200 x 90 is coded as 208 x 96 and cut.
        Offered{"cut_from_a_larger_coded_picture", with_b_frames({.width = 200, .height = 90})},
        Offered{"full_chroma", with_b_frames({.width = 96, .height = 64, .output_args = {"-pix_fmt", "yuv444p"}})},
        Offered{"full_range", with_b_frames({.width = 96, .height = 64, .output_args = {"-pix_fmt", "yuvj420p"}})},
        // Key frames that are not fresh starts: frames shown before one
        // refer to frames before it.
        Offered{"open_groups_of_pictures",
                with_b_frames({.width = 96, .height = 64, .output_args = {"-x264-params", "open-gop=1"}})}),
    [](const testing::TestParamInfo<Offered>& info) { return std::string(info.param.name); });

TEST(FrameDecoder, IsNotOfferedWhereLeavingFramesOutSavesNothing) {
    TempDir dir;
    struct Case {
        const char* name;
        ClipSpec spec;
    };
    const Case cases[] = {
        {"no B-frames", {.width = 64, .height = 48, .frames = 20}},
        {"MPEG-4 part 2 with B-frames",
         {.width = 64, .height = 48, .frames = 20, .codec = "mpeg4", .output_args = {"-bf", "2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path clip = dir / "clip.mp4";
        make_clip(clip, c.spec);
        EXPECT_FALSE(FrameDecoder::open(clip.string(), 2));
        EXPECT_FALSE(same_first_frame_as_opencv(clip.string(), 2));
    }
    EXPECT_FALSE(FrameDecoder::open((dir / "none.mp4").string(), 2));
}

// Where the times before the frame sought leave a gap (a frame dropped after
// frame 19), the frame's time no longer names its index: the move is
// refused. Before the gap, moves are made as anywhere.
TEST(FrameDecoder, RefusesAMoveWhereTheTimesDoNotNameTheFrame) {
    TempDir dir;
    const fs::path clip = dir / "uneven.mp4";
    const RunResult r =
        run({ffmpeg_program(), "-nostdin", "-v", "error", "-f", "lavfi", "-i",
             "testsrc2=size=64x48:rate=25", "-frames:v", "40", "-vf",
             "setpts='(N+if(gte(N,20),1,0))/25/TB'", "-fps_mode", "passthrough",
             "-c:v", "libx264", "-preset", "medium", "-pix_fmt", "yuv420p", clip.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<cv::Mat> want = decode_frames(clip);
    const auto times = read_frame_times(clip.string(), 40);
    ASSERT_TRUE(times);
    EXPECT_TRUE(times->steady_through(19));
    EXPECT_FALSE(times->steady_through(20));

    auto refused = FrameDecoder::open(clip.string(), 2);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->move_to(30, *times));

    auto moved = FrameDecoder::open(clip.string(), 2);
    ASSERT_TRUE(moved);
    ASSERT_TRUE(moved->move_to(12, *times));
    cv::Mat frame;
    for (int i = 12; i < 40; ++i) {
        ASSERT_TRUE(moved->read(frame)) << "frame " << i;
        ASSERT_TRUE(same(frame, want[i])) << "frame " << i;
    }
    // A decoder that has delivered frames moves only forward, and only
    // where the times name the frame.
    EXPECT_FALSE(moved->move_to(1, *times));
    auto on = FrameDecoder::open(clip.string(), 2);
    ASSERT_TRUE(on);
    for (int i = 0; i <= 5; ++i) ASSERT_TRUE(on->read(frame));
    EXPECT_FALSE(on->move_to(5, *times));
    EXPECT_FALSE(on->move_to(30, *times));
    auto before_gap = FrameDecoder::open(clip.string(), 2);
    ASSERT_TRUE(before_gap);
    for (int i = 0; i <= 5; ++i) ASSERT_TRUE(before_gap->read(frame));
    ASSERT_TRUE(before_gap->move_to(19, *times));
    ASSERT_TRUE(before_gap->read(frame));
    EXPECT_TRUE(same(frame, want[19]));
}

struct AsCapture {
    const char* name;
    const char* file;  // the container, by its extension
    ClipSpec spec;
};

class FrameDecoderAsCapture : public testing::TestWithParam<AsCapture> {};

TEST_P(FrameDecoderAsCapture, GivesTheCapturesFiguresAndEveryFrame) {
    TempDir dir;
    const fs::path clip = dir / GetParam().file;
    make_clip(clip, GetParam().spec);
    cv::VideoCapture capture(clip.string(), cv::CAP_FFMPEG);
    ASSERT_TRUE(capture.isOpened());
    CaptureFigures figures;
    auto decoder = FrameDecoder::open_as_capture(clip.string(), 3, figures);
    ASSERT_TRUE(decoder);
    EXPECT_EQ(figures.fps, capture.get(cv::CAP_PROP_FPS));
    EXPECT_EQ(figures.width, capture.get(cv::CAP_PROP_FRAME_WIDTH));
    EXPECT_EQ(figures.height, capture.get(cv::CAP_PROP_FRAME_HEIGHT));
    EXPECT_EQ(figures.frames, capture.get(cv::CAP_PROP_FRAME_COUNT));
    cv::Mat theirs, ours;
    int frames = 0;
    for (; capture.read(theirs); ++frames) {
        ASSERT_TRUE(decoder->read(ours)) << "frame " << frames;
        ASSERT_TRUE(same(ours, theirs)) << "frame " << frames;
    }
    EXPECT_FALSE(decoder->read(ours)) << "a frame after the capture's last";
    EXPECT_EQ(frames, GetParam().spec.frames);
}

INSTANTIATE_TEST_SUITE_P(
    Clips, FrameDecoderAsCapture,
    testing::Values(
        AsCapture{"h264_with_b_frames", "clip.mp4", with_b_frames({.width = 160, .height = 96})},
        AsCapture{"h264_cut_from_a_larger_coded_picture", "clip.mp4",
                  {.width = 200, .height = 90, .frames = 12}},
        // 64 x 90 is coded as 64 x 96: only rows below are cut.
        AsCapture{"h264_rows_cut_below", "clip.mp4", {.width = 64, .height = 90, .frames = 12}},
        AsCapture{"h264_full_range_rows_cut_below", "clip.mp4",
                  {.width = 64, .height = 90, .frames = 12, .output_args = {"-pix_fmt", "yuvj420p"}}},
        AsCapture{"h264_ntsc_rate", "clip.mov", {.width = 64, .height = 48, .frames = 12, .fps = "30000/1001"}},
        AsCapture{"h264_full_chroma_full_range", "clip.mp4",
                  {.width = 96, .height = 64, .frames = 12, .output_args = {"-pix_fmt", "yuvj444p"}}},
        AsCapture{"h264_ten_bit", "clip.mkv",
                  {.width = 96, .height = 64, .frames = 12, .output_args = {"-pix_fmt", "yuv420p10le"}}},
        // The frame times step unevenly: the capture's rate is the average.
        AsCapture{"h264_uneven_times", "clip.mp4",
                  {.width = 64, .height = 48, .frames = 20, .fps = "30",
                   .filters = ",setpts='if(lt(N,10),N,N+5)/30/TB'", .output_args = {"-fps_mode", "vfr"}}},
        AsCapture{"mpeg4_in_avi", "clip.avi", {.width = 64, .height = 48, .frames = 12, .codec = "mpeg4"}},
        // Matroska and WebM state a length but no frame count.
        AsCapture{"vp9_in_webm", "clip.webm", {.width = 64, .height = 48, .frames = 12, .codec = "libvpx-vp9"}},
        AsCapture{"prores_4_2_2_ten_bit", "clip.mov", {.width = 64, .height = 48, .frames = 6, .codec = "prores_ks"}},
        AsCapture{"mjpeg", "clip.avi", {.width = 66, .height = 50, .frames = 6, .codec = "mjpeg"}},
        AsCapture{"ffv1_rgb", "clip.mkv", {.width = 64, .height = 48, .frames = 6, .codec = "ffv1"}},
        AsCapture{"with_audio", "clip.mp4", {.width = 64, .height = 48, .frames = 12, .audio = true}}),
    [](const testing::TestParamInfo<AsCapture>& info) { return std::string(info.param.name); });

// The capture turns pictures that the container asks to be shown turned,
// and may read a second video stream; a raw stream states neither a count
// nor a length, and the capture counts its frames otherwise. Those clips,
// and files that are no clip, stay with the capture.
TEST(FrameDecoder, LeavesToTheCaptureTheClipsItWouldReadOtherwise) {
    TempDir dir;
    make_clip(dir / "plain.mp4", {.width = 64, .height = 48, .frames = 6});
    make_clip(dir / "raw.h264", {.width = 64, .height = 48, .frames = 6});
    const std::string plain = (dir / "plain.mp4").string();
    const std::string turned = (dir / "turned.mp4").string();
    const std::string two = (dir / "two.mkv").string();
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{ffmpeg_program(), "-nostdin", "-loglevel", "error", "-y", "-i", plain,
                                   "-c", "copy", "-metadata:s:v:0", "rotate=90", turned},
          std::vector<std::string>{ffmpeg_program(), "-nostdin", "-loglevel", "error", "-y", "-i", plain,
                                   "-i", plain, "-map", "0:v", "-map", "1:v", "-c", "copy", two}})
        ASSERT_EQ(run(argv).exit_code, 0);
    {
        cv::VideoCapture capture(turned, cv::CAP_FFMPEG);
        ASSERT_EQ(capture.get(cv::CAP_PROP_FRAME_WIDTH), 48) << "the capture no longer turns it";
    }
    CaptureFigures figures;
    EXPECT_TRUE(FrameDecoder::open_as_capture(plain, 1, figures));
    for (const std::string& path : {turned, two, (dir / "raw.h264").string(), (dir / "none.mp4").string()}) {
        SCOPED_TRACE(path);
        CaptureFigures untouched;
        EXPECT_FALSE(FrameDecoder::open_as_capture(path, 1, untouched));
        EXPECT_EQ(untouched.frames, 0);
    }
}

}  // namespace
}  // namespace qm::test
