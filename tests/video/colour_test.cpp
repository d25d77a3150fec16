// A clip's colour description as renders read it, the warning about clips
// deeper than 8-bit SDR, the measured decode against OpenCV's own frames, and
// the description through the way without a streaming encoder.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "tests/support/media.h"
#include "tests/support/process.h"
#include "tests/support/video_probe.h"
#include "video/colour.h"
#include "video/encoder.h"
#include "video/render_job.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

// Output options for ffmpeg that set all four parts of a colour description. The range is "tv" for
// limited (luma 16 to 235 in 8 bits) or "pc" for full (0 to 255).
std::vector<std::string> tags(const std::string& matrix, const std::string& primaries,
                              const std::string& transfer, const std::string& range) {
    return {"-colorspace", matrix, "-color_primaries", primaries, "-color_trc", transfer,
            "-color_range", range};
}

// Each clip is encoded with known tags, probed, and compared field by field, together with the
// warning its description leads to.
TEST(ProbeColour, ReadsTheDescriptionAndWarnsAboutDeepClips) {
    struct Case {
        const char* what;
        const char* file;
        ClipSpec clip;
        // Code points of the video standards: 1 is BT.709, 2 unspecified, 6 SMPTE 170M, 9 BT.2020.
        // As a transfer, 16 is PQ and 18 is HLG.
        int matrix, primaries, transfer;
        // full_range is what the clip declares, decoded_full_range how OpenCV converts it. They
        // can differ, as the full-range VP9 case shows, so neither may stand in for the other.
        bool full_range, decoded_full_range, rgb;
        int bit_depth;
        std::optional<std::string> warning;
    };
    // Two tiny frames are enough, as only the description matters here, and they keep the slower
    // encoders quick.
    const auto with = [](std::string codec, std::vector<std::string> args) {
        return ClipSpec{.width = 64, .height = 48, .frames = 2, .codec = std::move(codec),
                        .output_args = std::move(args)};
    };
    // The ending shared by all warnings. Only the opening depends on the clip: bit depth above 8
    // and an HDR transfer are named separately or together, so 8-bit HLG still warns, as "HDR"
    // without a depth.
    const std::string tail = "; Quivermark works in 8-bit SDR, so its colours will change";
    auto bt709 = tags("bt709", "bt709", "bt709", "tv");
    auto bt709_full = tags("bt709", "bt709", "bt709", "pc");
    auto pq = tags("bt2020nc", "bt2020", "smpte2084", "tv");
    auto hlg = tags("bt2020nc", "bt2020", "arib-std-b67", "tv");
    // Adds the 10-bit pixel format in front of the colour tags and the codec's own options behind
    // them. The codec must be named because x265 and VP9 take different options: one is kept from
    // filling the log, the other is told to encode fast.
    auto ten_bit = [](std::vector<std::string> args, const std::string& codec) {
        args.insert(args.begin(), {"-pix_fmt", "yuv420p10le"});
        if (codec == "libx265") args.insert(args.end(), {"-x265-params", "log-level=error"});
        else args.insert(args.end(), {"-deadline", "realtime"});
        return args;
    };
    const Case cases[] = {
        {"untagged H.264", "clip.mp4", with("libx264", {}), 2, 2, 2, false, false, false, 8, std::nullopt},
        {"BT.709", "clip.mp4", with("libx264", bt709), 1, 1, 1, false, false, false, 8, std::nullopt},
        {"BT.601 (smpte170m)", "clip.mp4",
         with("libx264", tags("smpte170m", "smpte170m", "smpte170m", "tv")),
         6, 6, 6, false, false, false, 8, std::nullopt},
        // H.264 in full range decodes as "yuvj", which OpenCV takes in full range.
        {"BT.709 full range, H.264", "clip.mp4", with("libx264", bt709_full), 1, 1, 1, true, true, false, 8,
         std::nullopt},
        // VP9 keeps the plain format: OpenCV takes it in limited range.
        {"BT.709 full range, VP9", "clip.webm", with("libvpx-vp9", [&] {
             // Works on a copy, so the shared tags stay free of the VP9 options.
             auto args = bt709_full;
             args.insert(args.end(), {"-pix_fmt", "yuv420p", "-deadline", "realtime"});
             return args;
         }()),
         1, 1, 1, true, false, false, 8, std::nullopt},
        {"10-bit HEVC, BT.2020 PQ", "clip.mp4", with("libx265", ten_bit(pq, "libx265")), 9, 9, 16, false,
         false, false, 10, "This clip is 10-bit HDR" + tail},
        {"10-bit VP9, untagged", "clip.webm", with("libvpx-vp9", ten_bit({}, "libvpx-vp9")), 2, 2, 2, false,
         false, false, 10, "This clip is 10-bit" + tail},
        {"8-bit HLG", "clip.mp4", with("libx264", hlg), 9, 9, 18, false, false, false, 8,
         "This clip is HDR" + tail},
        {"RGB (FFV1)", "clip.mkv", with("ffv1", {}), 2, 2, 2, false, false, true, 8, std::nullopt},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path clip = dir / c.file;
        make_clip(clip, c.clip);
        const SourceColour colour = probe_colour(clip.string());
        EXPECT_EQ(colour.matrix, c.matrix);
        EXPECT_EQ(colour.primaries, c.primaries);
        EXPECT_EQ(colour.transfer, c.transfer);
        EXPECT_EQ(colour.full_range, c.full_range);
        EXPECT_EQ(colour.decoded_full_range, c.decoded_full_range);
        EXPECT_EQ(colour.rgb, c.rgb);
        EXPECT_EQ(colour.bit_depth, c.bit_depth);
        EXPECT_EQ(colour_warning(colour), c.warning);
        // Several cases use the same file name, so the clip is removed before the next one is
        // made.
        fs::remove(clip);
    }

    // What is no video at all has no description.
    write_file(dir / "notes.mp4", "not a video\n");
    // A file that cannot be read as video gives the default description rather than an exception.
    EXPECT_EQ(probe_colour((dir / "notes.mp4").string()), SourceColour{});
}

// Flat blocks of known YUV values, written raw in a pixel format.
struct Blocks {
    // 16 by 12 blocks of 16 pixels make a 256x192 picture with 192 colours. The even block size
    // lets 4:2:0 chroma, which has one sample for 2x2 pixels, fall wholly within one block.
    static constexpr int SIZE = 16, ACROSS = 16, DOWN = 12;
    std::vector<cv::Vec3i> values;  // 8-bit Y, U, V of each block, row by row

    // Random colours, written as the nearest BT.601 YUV values.
    explicit Blocks(bool full_range) {
        // The fixed seed gives the same colours on every run, so a failure can be repeated.
        cv::RNG rng(7);
        // Limited range squeezes luma into 219 steps from 16 and chroma into 224 steps around 128.
        // Full range uses the values unscaled.
        const double y_scale = full_range ? 1.0 : 219.0 / 255.0, y_offset = full_range ? 0 : 16;
        const double c_scale = full_range ? 1.0 : 224.0 / 255.0;
        for (int i = 0; i < ACROSS * DOWN; ++i) {
            const double r = rng.uniform(8, 248), g = rng.uniform(8, 248), b = rng.uniform(8, 248);
            const double y = 0.299 * r + 0.587 * g + 0.114 * b;
            // 1.772 is 2 * (1 - 0.114) and 1.402 is 2 * (1 - 0.299), which bring both colour
            // differences to the same span. In limited range, r = 200, g = 100, b = 50 gives y =
            // 124.2 and is stored as Y 123, U 91, V 175.
            values.push_back({cvRound(y_offset + y * y_scale), cvRound(128 + (b - y) / 1.772 * c_scale),
                              cvRound(128 + (r - y) / 1.402 * c_scale)});
        }
    }

    // 4:2:0 or 4:4:4 planes of 8 or 10 bits (little-endian).
    void write(const fs::path& path, bool subsampled, int depth) const {
        const int w = SIZE * ACROSS, h = SIZE * DOWN;
        std::ofstream out(path, std::ios::binary);
        for (int plane = 0; plane < 3; ++plane) {
            // Subsampled chroma planes have half the width and height. Luma, plane 0, always keeps
            // its full size.
            const int shift = plane > 0 && subsampled ? 1 : 0;
            for (int y = 0; y < h >> shift; ++y)
                for (int x = 0; x < w >> shift; ++x) {
                    // Shifting back up turns a chroma position into a picture position before the
                    // block is looked up: chroma sample x = 8 is pixel 16, the first of block 1.
                    const int block = ((y << shift) / SIZE) * ACROSS + (x << shift) / SIZE;
                    // 10-bit values are the 8-bit ones times 4, so luma 235 becomes 940, written
                    // as the bytes AC 03.
                    const int value = values[block][plane] << (depth - 8);
                    if (depth > 8) {
                        const char bytes[2] = {static_cast<char>(value & 0xff), static_cast<char>(value >> 8)};
                        out.write(bytes, 2);
                    } else {
                        out.put(static_cast<char>(value));
                    }
                }
        }
    }
};

// The mean of OpenCV's frame minus the exact BT.601 conversion of the known
// values, per channel (B, G, R), over the blocks that convert within 2..253.
cv::Vec3d opencv_error(const fs::path& clip, const Blocks& blocks, bool full_range) {
    // Only the first frame is needed, as the raw input holds just one.
    cv::VideoCapture capture(clip.string());
    cv::Mat frame;
    EXPECT_TRUE(capture.read(frame));
    cv::Vec3d sum{0, 0, 0};
    int counted = 0;
    for (int i = 0; i < static_cast<int>(blocks.values.size()); ++i) {
        const cv::Vec3i v = blocks.values[i];
        // Undoes the scaling done in Blocks, so limited-range luma 235 becomes 255 again. It
        // starts from the rounded values as stored, not from the random colours, so that rounding
        // does not count as a decoding error.
        const double y = full_range ? v[0] : (v[0] - 16) * 255.0 / 219.0;
        const double cb = (v[1] - 128) * (full_range ? 1.0 : 255.0 / 224.0);
        const double cr = (v[2] - 128) * (full_range ? 1.0 : 255.0 / 224.0);
        const double r = y + 1.402 * cr, b = y + 1.772 * cb;
        // Green follows from the luma equation once red and blue are known.
        const double g = (y - 0.299 * r - 0.114 * b) / 0.587;
        // Near 0 and 255 the decoder's result is clipped, which would hide part of its error and
        // pull the mean towards zero.
        if (std::min({r, g, b}) < 2 || std::max({r, g, b}) > 253) continue;
        // The middle of the block is read, away from the edges where chroma interpolation may mix
        // in a neighbour. Block 17 lies in row 1, column 1, so its pixel is at (24, 24).
        const cv::Vec3b got = frame.at<cv::Vec3b>((i / Blocks::ACROSS) * Blocks::SIZE + Blocks::SIZE / 2,
                                                  (i % Blocks::ACROSS) * Blocks::SIZE + Blocks::SIZE / 2);
        sum += cv::Vec3d(got[0] - b, got[1] - g, got[2] - r);
        ++counted;
    }
    // This check does not end the function, so the division below still guards against a count of
    // 0.
    EXPECT_GT(counted, 100);
    return sum / std::max(counted, 1);
}

// The expected error is worked out here from the known block values, independently of the probe.
// The two means must agree within a quarter of a level in each channel.
TEST(ProbeColour, TheMeasuredDecodeIsOpenCVsOwn) {
    // OpenCV's frames of lossless clips of known values: the error the probe
    // measured (and the encoder adds back) is the one OpenCV's decode makes,
    // which differs between pixel formats.
    struct Case {
        const char* what;
        const char* raw_format;
        bool subsampled;
        int depth;
        bool full_range;
        std::vector<std::string> encode;
    };
    // The encoders run losslessly (x264 with -qp 0, or FFV1), so the stored YUV values are the
    // known ones and any difference comes from the decode.
    const Case cases[] = {
        {"8-bit 4:2:0 H.264", "yuv420p", true, 8, false, {"-c:v", "libx264", "-qp", "0"}},
        {"8-bit 4:2:0 H.264, full range (yuvj)", "yuvj420p", true, 8, true,
         {"-c:v", "libx264", "-qp", "0", "-color_range", "pc"}},
        {"8-bit 4:4:4 FFV1", "yuv444p", false, 8, false, {"-c:v", "ffv1"}},
        {"10-bit 4:2:0 FFV1", "yuv420p10le", true, 10, false, {"-c:v", "ffv1"}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Blocks blocks(c.full_range);
        blocks.write(dir / "blocks.yuv", c.subsampled, c.depth);
        // encode[1] is the codec name that follows "-c:v". FFV1 goes into Matroska, H.264 into
        // MP4.
        const fs::path clip = dir / (c.encode[1] == "ffv1" ? "blocks.mkv" : "blocks.mp4");
        // Raw video has no header, so its pixel format and size must be given before "-i", where
        // they apply to the input.
        std::vector<std::string> argv = {ffmpeg_program(), "-nostdin", "-v", "error", "-y", "-f", "rawvideo",
                                         "-pix_fmt", c.raw_format, "-video_size",
                                         std::to_string(Blocks::SIZE * Blocks::ACROSS) + "x" +
                                             std::to_string(Blocks::SIZE * Blocks::DOWN),
                                         "-i", (dir / "blocks.yuv").string()};
        argv.insert(argv.end(), c.encode.begin(), c.encode.end());
        // Naming the same pixel format again for the output keeps ffmpeg from converting the
        // values on the way.
        argv.insert(argv.end(), {"-pix_fmt", c.raw_format, clip.string()});
        const RunResult r = run(argv);
        ASSERT_EQ(r.exit_code, 0) << r.err;

        const SourceColour colour = probe_colour(clip.string());
        EXPECT_EQ(colour.decoded_full_range, c.full_range);
        const cv::Vec3d expected = opencv_error(clip, blocks, c.full_range);
        for (int channel = 0; channel < 3; ++channel)
            EXPECT_NEAR(colour.decode_error[channel], expected[channel], 0.25) << "channel " << channel;
    }
}

TEST(RenderColour, AnMp4MadeThroughTheIntermediateKeepsTheDescription) {
    // Without a streaming encoder (or when it fails) an MP4 is made from
    // OpenCV's "mp4v" intermediate: the source's tags and range still reach
    // it, and its colour stays within the intermediate's own losses.
    TempDir dir;
    const fs::path clip = dir / "clip.mp4";
    // The filter converts the flat colour (172, 62, 44 in RGB) with the BT.709 matrix. The output
    // tags only label the pixels, so both must agree for the clip to show the intended colour.
    make_clip(clip, {.width = 160, .height = 96, .frames = 3, .pattern = "color",
                     .source_options = "c=0xAC3E2C",
                     .filters = ",format=rgb24,scale=out_color_matrix=bt709:out_range=tv,format=yuv420p",
                     .output_args = tags("bt709", "bt709", "bt709", "tv")});
    RenderJob job;
    job.input_path = clip.string();
    job.output_path = (dir / "out_lineboil.mp4").string();
    // The encoder is still given: streaming alone is switched off below, while the final H.264
    // file has to be made from the intermediate.
    job.encoder = find_ffmpeg();
    job.colour = probe_colour(clip.string());
    RenderOptions options;
    options.stream_to_encoder = false;
    JobStatus last;
    process_video_task(job, [&](const JobStatus& record) {
        // Each report overwrites the one before, so the final state and its message are left for
        // the check.
        last = record;
        return true;
    }, options);
    ASSERT_EQ(last.status, JobState::complete) << last.message;

    // Without a video stream, value() throws and the test fails here.
    const StreamInfo video = probe_video(job.output_path).video.value();
    EXPECT_EQ(video.codec, "h264");
    EXPECT_EQ(video.color_space, "bt709");
    EXPECT_EQ(video.color_primaries, "bt709");
    EXPECT_EQ(video.color_transfer, "bt709");
    EXPECT_EQ(video.color_range, "tv");
    // Source and result are measured by the same helper, so its own conversion affects both alike.
    // Up to 3 levels a channel are allowed for the lossy encodes in between.
    const auto shown = centre_rgb(clip), got = centre_rgb(job.output_path);
    for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR(got[channel], shown[channel], 3);
}

}  // namespace
}  // namespace qm::test
