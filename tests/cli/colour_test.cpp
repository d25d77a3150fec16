// Colours through quivermark-render and /process: flat-colour clips in three
// colour descriptions come out of every format as ffmpeg shows the source,
// every video output keeps the source's description (farm chunks and their
// join too), untagged clips stay untagged, and 10-bit clips are warned about.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/cli/cli_support.h"
#include "tests/support/media.h"
#include "tests/support/process.h"
#include "tests/support/service.h"
#include "tests/support/video_probe.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// A colour description: the matrix and range the clip's YUV is made with,
// and the name of its tags.
struct Description {
    const char* what;
    std::string matrix;  // as ffmpeg's scale filter names it
    std::string range;   // "tv" or "pc"
    std::string tag;     // matrix, primaries and transfer
};

// Four frames of one flat colour (the red field that ffmpeg shows as about
// 172, 62, 44), encoded in the description and tagged with it.
ClipSpec flat_clip(const Description& d) {
    return {.width = 320,
            .height = 180,
            .frames = 4,
            .pattern = "color",
            .source_options = "c=0xAC3E2C",
            .filters = ",format=rgb24,scale=out_color_matrix=" + d.matrix + ":out_range=" + d.range +
                       ",format=yuv420p",
            .output_args = {"-colorspace", d.tag, "-color_primaries", d.tag, "-color_trc", d.tag,
                            "-color_range", d.range}};
}

void expect_description(const fs::path& file, const std::string& tag, const std::string& range) {
    const StreamInfo video = probe_video(file).video.value();
    EXPECT_EQ(video.color_space, tag);
    EXPECT_EQ(video.color_primaries, tag);
    EXPECT_EQ(video.color_transfer, tag);
    EXPECT_EQ(video.color_range, range);
}

TEST(Colour, FlatColoursComeOutOfEveryFormatAsTheSourceShows) {
    const Description sources[] = {
        {"BT.709", "bt709", "tv", "bt709"},
        {"BT.601", "bt601", "tv", "smpte170m"},
        {"BT.709 full range", "bt709", "pc", "bt709"},
    };
    struct Format {
        const char* name;
        int tolerance;  // levels per channel at the centre of the frame
        bool video;     // tagged; ProRes is always limited range
    };
    const Format formats[] = {{"mp4", 2, true}, {"webm", 2, true}, {"mov", 2, true}, {"gif", 4, false}};

    TempDir dir;
    Service service;
    for (const Description& source : sources) {
        const fs::path clip = dir / "clip.mp4";
        make_clip(clip, flat_clip(source));
        const auto shown = centre_rgb(clip);
        for (const Format& format : formats) {
            const fs::path rendered = dir / (std::string("rendered.") + format.name);
            const RunResult r = run_render({clip.string(), "-o", rendered.string(), "-q"}, dir.path());
            ASSERT_EQ(r.exit_code, 0) << r.err;
            const fs::path served =
                render_with_service(service, clip, "clip.mp4", {{"format", format.name}});
            for (const auto& [route, file] : {std::pair{"quivermark-render", rendered},
                                              std::pair{"/process", served}}) {
                SCOPED_TRACE(std::string(source.what) + ", " + format.name + ", " + route);
                const auto got = centre_rgb(file);
                for (int channel = 0; channel < 3; ++channel)
                    EXPECT_NEAR(got[channel], shown[channel], format.tolerance)
                        << "channel " << channel << " of " << got[0] << ", " << got[1] << ", "
                        << got[2] << " against " << shown[0] << ", " << shown[1] << ", " << shown[2];
                if (format.video)
                    expect_description(file, source.tag,
                                       std::string(format.name) == "mov" ? "tv" : source.range);
            }
        }
    }
}

TEST(Colour, VideoOutputsChunksAndTheirJoinKeepTheDescription) {
    // A camera-like picture tagged BT.709, and the same picture untagged.
    TempDir dir;
    const fs::path tagged = dir / "tagged.mp4", untagged = dir / "untagged.mp4";
    make_clip(tagged, {.width = 320, .height = 240, .frames = 10, .pattern = "testsrc2",
                       .filters = ",format=rgb24,scale=out_color_matrix=bt709:out_range=tv,format=yuv420p",
                       .output_args = {"-colorspace", "bt709", "-color_primaries", "bt709",
                                       "-color_trc", "bt709", "-color_range", "tv"}});
    make_clip(untagged, {.width = 320, .height = 240, .frames = 10, .pattern = "testsrc2"});

    for (const char* format : {"mp4", "webm", "mov"}) {
        SCOPED_TRACE(format);
        const fs::path out = dir / (std::string("tagged_boiled.") + format);
        RunResult r = run_render({tagged.string(), "-o", out.string(), "-q"}, dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        expect_description(out, "bt709", "tv");

        const fs::path plain = dir / (std::string("untagged_boiled.") + format);
        r = run_render({untagged.string(), "-o", plain.string(), "-q"}, dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const StreamInfo video = probe_video(plain).video.value();
        EXPECT_EQ(video.color_space, "unknown");
        EXPECT_EQ(video.color_primaries, "unknown");
        EXPECT_EQ(video.color_transfer, "unknown");
    }

    // Two chunks as a farm renders them, joined as the farm joins them.
    std::vector<fs::path> chunks;
    for (const char* range : {"0:5", "5:10"}) {
        chunks.push_back(dir / (std::string("chunk_") + range[0] + ".mp4"));
        const RunResult r = run_render(
            {tagged.string(), "-o", chunks.back().string(), "--frames", range, "-q"}, dir.path());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        expect_description(chunks.back(), "bt709", "tv");
    }
    join_chunks(chunks, tagged, dir / "joined.mp4");
    expect_description(dir / "joined.mp4", "bt709", "tv");
}

TEST(Colour, TenBitClipsAreWarnedAbout) {
    TempDir dir;
    make_clip(dir / "deep.mp4",
              {.width = 64, .height = 48, .frames = 3, .codec = "libx265",
               .output_args = {"-pix_fmt", "yuv420p10le", "-colorspace", "bt2020nc",
                               "-color_primaries", "bt2020", "-color_trc", "smpte2084",
                               "-x265-params", "log-level=error"}});
    make_clip(dir / "plain.mp4", flat_clip({"BT.709", "bt709", "tv", "bt709"}));

    const RunResult deep = run_render({"deep.mp4", "-o", "deep_out.mp4"}, dir.path());
    ASSERT_EQ(deep.exit_code, 0) << deep.err;
    EXPECT_NE(deep.err.find("deep.mp4: This clip is 10-bit HDR; Quivermark works in 8-bit SDR, so "
                            "its colours will change\n"),
              std::string::npos)
        << deep.err;
    // Rendered at 8 bits all the same, with its description.
    EXPECT_EQ(probe_video(dir / "deep_out.mp4").video.value().pix_fmt, "yuv420p");
    EXPECT_EQ(probe_video(dir / "deep_out.mp4").video.value().color_transfer, "smpte2084");

    const RunResult plain = run_render({"plain.mp4", "-o", "plain_out.mp4"}, dir.path());
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(plain.err.find("This clip is"), std::string::npos) << plain.err;
}

}  // namespace
}  // namespace qm::test
