// Frame ranges of the render job: the frames a range hands to the encoder are
// exactly those the whole render hands it at the same indices, since every
// frame's effect depends on its index in the clip alone.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "effects/settings.h"
#include "tests/support/media.h"
#include "tests/support/process.h"
#include "video/frame_seek.h"
#include "video/render_job.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

// An encoder that keeps the raw frames it is fed: its last argument is the
// file it was asked to write.
fs::path capturing_encoder(const fs::path& folder) {
    const fs::path path = folder / "capture";
    write_file(path, "#!/bin/sh\nfor a; do last=$a; done\ncat >\"$last\"\n");
    fs::permissions(path, fs::perms(0755));
    return path;
}

// The raw frames the job streamed for frames [first, end).
std::string streamed_frames(const fs::path& clip, const fs::path& encoder, const fs::path& output,
                            const EffectParams& params, long long first,
                            std::optional<long long> end) {
    RenderJob job;
    job.input_path = clip.string();
    job.output_path = output.string();
    job.params = params;
    job.encoder = encoder.string();
    RenderOptions options;
    options.first_frame = first;
    options.end_frame = end;
    options.with_audio = false;
    options.workers = 2;
    JobStatus last;
    process_video_task(
        job,
        [&](const JobStatus& record) {
            last = record;
            return true;
        },
        options);
    if (last.status != JobState::complete)
        throw std::runtime_error("render failed: " + last.message);
    return read_file(output);
}

// 40 frames at 25 fps whose times jump by half a frame after frame 10.
void make_uneven_clip(const fs::path& path) {
    const RunResult r =
        run({ffmpeg_program(), "-nostdin", "-v", "error", "-f", "lavfi", "-i",
             "testsrc2=size=64x48:rate=25", "-frames:v", "40", "-vf",
             "settb=1/1000,setpts='(N+if(gte(N,10),0.5,0))/25/TB'", "-fps_mode", "passthrough",
             "-c:v", "libx264", "-pix_fmt", "yuv420p", path.string()});
    if (r.exit_code != 0) throw std::runtime_error("no uneven clip: " + r.err);
}

TEST(FrameRange, SeekingIsUsedOnlyWhereItIsExact) {
    TempDir dir;
    // 80 frames: the decoder hands out its last frames (as many as it has
    // threads, up to 16) while it drains, and the cases that must seek stay
    // clear of them whatever the number of processors.
    make_clip(dir / "h264.mp4", {.width = 64, .height = 48, .frames = 80, .pattern = "testsrc2"});
    make_clip(dir / "ntsc.mp4",
              {.width = 64, .height = 48, .frames = 80, .fps = "30000/1001", .codec = "mpeg4"});
    make_uneven_clip(dir / "uneven.mp4");
    struct Case {
        const char* clip;
        long long index;
        std::optional<bool> seeks;  // unset: either way, but exact when it does
    };
    const Case cases[] = {
        // The last frames of a clip with B-frames come out of the decoder
        // without their times; a move there falls back to decoding.
        {"h264.mp4", 1, true},   {"h264.mp4", 17, true}, {"h264.mp4", 30, true},
        {"h264.mp4", 79, {}},    {"ntsc.mp4", 13, true}, {"ntsc.mp4", 39, true},
        {"h264.mp4", 80, false}, {"uneven.mp4", 5, {}},  {"uneven.mp4", 23, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.clip) + " frame " + std::to_string(c.index));
        const std::vector<cv::Mat> frames = decode_frames(dir / c.clip);
        cv::VideoCapture reader((dir / c.clip).string());
        ASSERT_TRUE(reader.isOpened());
        const bool seeked = seek_to_frame(reader, (dir / c.clip).string(), c.index);
        if (c.seeks) {
            EXPECT_EQ(seeked, *c.seeks);
        }
        if (!seeked) continue;
        cv::Mat frame;
        ASSERT_TRUE(reader.read(frame));
        ASSERT_LT(c.index, static_cast<long long>(frames.size()));
        EXPECT_EQ(cv::norm(frame, frames[c.index], cv::NORM_INF), 0.0);
    }
    // Nothing to read: no move.
    write_file(dir / "not-a-clip.mp4", "not a clip");
    cv::VideoCapture reader((dir / "h264.mp4").string());
    EXPECT_FALSE(seek_to_frame(reader, (dir / "not-a-clip.mp4").string(), 5));
}

TEST(FrameRange, ChunksHandTheEncoderTheWholeRendersFrames) {
    TempDir dir;
    EffectParams params;
    params.hold = 3;
    params.noise_type = NoiseType::static_noise;
    params.noise_intensity = 0.3;

    const fs::path encoder = capturing_encoder(dir.path());

    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        int frames;
        std::vector<long long> bounds;  // chunk i: bounds[i] to bounds[i+1]
    };
    const Case cases[] = {
        {"H.264 with B-frames",
         [](const fs::path& p) {
             make_clip(p, {.width = 64, .height = 48, .frames = 40, .pattern = "testsrc2"});
         },
         40,
         {0, 7, 19, 20, 40}},
        {"MPEG-4 at an NTSC rate, a range past the end",
         [](const fs::path& p) {
             make_clip(
                 p,
                 {.width = 64, .height = 48, .frames = 25, .fps = "30000/1001", .codec = "mpeg4"});
         },
         25,
         {0, 13, 100}},
        // Ranges from frame 11 on are reached by decoding the frames before.
        {"uneven frame times", make_uneven_clip, 40, {0, 5, 23, 40}},
    };
    // An MP4's encoder takes its own 4:2:0 pixels: 1.5 bytes a pixel.
    constexpr std::size_t frame_bytes = 64 * 48 * 3 / 2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path clip = dir / "clip.mp4";
        fs::remove(clip);
        c.make(clip);
        const std::string whole =
            streamed_frames(clip, encoder, dir / "whole.mp4", params, 0, std::nullopt);
        ASSERT_EQ(whole.size(), frame_bytes * c.frames);

        for (std::size_t i = 0; i + 1 < c.bounds.size(); ++i) {
            const long long first = c.bounds[i];
            const long long end = std::min<long long>(c.bounds[i + 1], c.frames);
            SCOPED_TRACE("frames " + std::to_string(first) + " to " + std::to_string(end));
            const std::string chunk =
                streamed_frames(clip, encoder, dir / "chunk.mp4", params, first, c.bounds[i + 1]);
            ASSERT_EQ(chunk.size(), frame_bytes * (end - first));
            EXPECT_TRUE(chunk == whole.substr(frame_bytes * first, frame_bytes * (end - first)));
        }
    }
}

}  // namespace
}  // namespace qm::test
