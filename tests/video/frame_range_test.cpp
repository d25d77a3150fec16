// Frame ranges of the render job: the frames a range hands to the encoder are
// exactly those the whole render hands it at the same indices, since every
// frame's effect depends on its index in the clip alone.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/settings.h"
#include "tests/support/media.h"
#include "tests/support/process.h"
#include "video/render_job.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

// An encoder that keeps the raw frames it is fed: its last argument is the
// file it was asked to write.
fs::path capturing_encoder(const fs::path& folder) {
    const fs::path path = folder / "capture.sh";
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

TEST(FrameRange, ChunksHandTheEncoderTheWholeRendersFrames) {
    TempDir dir;
    const fs::path encoder = capturing_encoder(dir.path());
    EffectParams params;
    params.hold = 3;
    params.noise_type = NoiseType::static_noise;
    params.noise_intensity = 0.3;

    struct Case {
        const char* what;
        ClipSpec spec;
        std::vector<long long> bounds;  // chunk i: bounds[i] to bounds[i+1]
    };
    const Case cases[] = {
        {"H.264 with B-frames",
         {.width = 64, .height = 48, .frames = 40, .pattern = "testsrc2"},
         {0, 7, 19, 20, 40}},
        {"MPEG-4 at an NTSC rate, a range past the end",
         {.width = 64, .height = 48, .frames = 25, .fps = "30000/1001", .codec = "mpeg4"},
         {0, 13, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path clip = dir / "clip.mp4";
        make_clip(clip, c.spec);
        const std::string whole =
            streamed_frames(clip, encoder, dir / "whole.mp4", params, 0, std::nullopt);
        const std::size_t frame_bytes = static_cast<std::size_t>(c.spec.width) * c.spec.height * 3;
        ASSERT_EQ(whole.size(), frame_bytes * c.spec.frames);

        for (std::size_t i = 0; i + 1 < c.bounds.size(); ++i) {
            const long long first = c.bounds[i];
            const long long end = std::min<long long>(c.bounds[i + 1], c.spec.frames);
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
