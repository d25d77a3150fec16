// Renders of a clip with alpha: the formats that hold alpha keep the chain's
// frames (exactly where lossless, within the codec's precision elsewhere),
// a GIF keeps binary transparency, and MP4 lays them over the background.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <webp/demux.h>

#include "effects/chain.h"
#include "effects/settings.h"
#include "tests/support/alpha_media.h"
#include "tests/support/media.h"
#include "tests/support/process.h"
#include "video/flatten.h"
#include "video/frame_decoder.h"
#include "video/render_job.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

std::string real_ffmpeg() {
    std::string out = run({"/bin/sh", "-c", "command -v ffmpeg"}).out;
    out.erase(out.find_last_not_of('\n') + 1);
    return out;
}

// Renders the clip into `name` in the format; the last record must be complete.
fs::path render_to(const fs::path& clip, const fs::path& out, const char* format, cv::Vec3b background = {}) {
    RenderJob job;
    job.input_path = clip.string();
    job.output_path = out.string();
    job.encoder = real_ffmpeg();
    job.format = std::string(format) == "ffv1" ? &lossless_output_format() : find_output_format(format);
    job.alpha = clip_has_alpha(clip.string());
    job.background = background;
    JobStatus last;
    process_video_task(job, [&](const JobStatus& r) {
        last = r;
        return true;
    });
    EXPECT_EQ(last.status, JobState::complete) << last.message;
    return out;
}

// The chain on the clip's frames as the alpha decoder gives them.
std::vector<cv::Mat> chain_frames(const fs::path& clip) {
    auto decoder = FrameDecoder::open_alpha(clip.string(), 1);
    std::vector<cv::Mat> out;
    cv::Mat f;
    const EffectParams params;
    for (int i = 0; decoder && decoder->read(f); ++i) {
        const DisplacementPair variation = make_boil_variation(f.rows, f.cols, params, i, FrameRate{25, 1});  // the fixtures' rate
        out.push_back(apply_frame_effects(f, i, params, variation, f.rows, f.cols));
    }
    return out;
}

// Every frame of an animated WebP, read with libwebp (FFmpeg reads stills only).
std::vector<cv::Mat> webp_frames(const fs::path& file) {
    const std::string bytes = read_file(file);
    WebPData data{reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
    WebPAnimDecoderOptions options;
    WebPAnimDecoderOptionsInit(&options);
    options.color_mode = MODE_BGRA;
    WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
    std::vector<cv::Mat> frames;
    if (!decoder) return frames;
    WebPAnimInfo info;
    WebPAnimDecoderGetInfo(decoder, &info);
    while (WebPAnimDecoderHasMoreFrames(decoder)) {
        uint8_t* pixels = nullptr;
        int timestamp = 0;
        if (!WebPAnimDecoderGetNext(decoder, &pixels, &timestamp)) break;
        frames.push_back(cv::Mat(static_cast<int>(info.canvas_height), static_cast<int>(info.canvas_width),
                                 CV_8UC4, pixels).clone());
    }
    WebPAnimDecoderDelete(decoder);
    return frames;
}

// Colour differences where the chain's alpha is at least 128 (under less,
// a lossy codec spends little on colour nobody sees clearly).
int colour_where_opaque(const std::vector<cv::Mat>& got, const std::vector<cv::Mat>& want) {
    int worst = 0;
    for (std::size_t i = 0; i < got.size() && i < want.size(); ++i)
        for (int y = 0; y < want[i].rows; ++y)
            for (int x = 0; x < want[i].cols; ++x) {
                const auto w = want[i].at<cv::Vec4b>(y, x), g = got[i].at<cv::Vec4b>(y, x);
                if (w[3] >= 128)
                    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(w[c] - g[c]));
            }
    return worst;
}

class AlphaRender : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        write_alpha_clip(*dir / "src.mov", alpha_fixture(96, 64, 8), {"-c:v", "qtrle", "-pix_fmt", "argb"});
        chain = new std::vector<cv::Mat>(chain_frames(*dir / "src.mov"));
    }
    static void TearDownTestSuite() {
        delete chain;
        delete dir;
    }
    static TempDir* dir;
    static std::vector<cv::Mat>* chain;
};
TempDir* AlphaRender::dir = nullptr;
std::vector<cv::Mat>* AlphaRender::chain = nullptr;

TEST_F(AlphaRender, LosslessFormatsKeepTheChainsFramesExactly) {
    ASSERT_EQ(chain->size(), 8u);
    // The boil moved the alpha: the chain's alpha is not the source's.
    ASSERT_GT(channel_difference(*chain, ffmpeg_bgra_frames(*dir / "src.mov"), 3), 0);
    // (A PNG sequence's output is the folder of its frames, which ffmpeg
    // reads through their pattern.)
    for (const char* format : {"ffv1", "apng", "png"}) {
        SCOPED_TRACE(format);
        const bool sequence = std::string(format) == "png";
        const std::string name = sequence ? std::string("frames") : std::string("out.") + format;
        const fs::path out = render_to(*dir / "src.mov", *dir / name, format);
        const std::vector<cv::Mat> got = ffmpeg_bgra_frames(sequence ? out / "frame_%05d.png" : out);
        for (int c = 0; c < 4; ++c) EXPECT_EQ(channel_difference(got, *chain, c), 0) << "channel " << c;
    }
}

TEST_F(AlphaRender, LossyFormatsKeepAlphaWithinTheirPrecision) {
    struct Case {
        const char* format;
        const char* decoder;  // how ffmpeg reads its alpha
        int alpha_bound, colour_bound;
    };
    // Largest differences measured on this small fixture with sharp boiled
    // edges: ProRes 4444 alpha 1, colour 1; VP9 at CRF 31 alpha 41, colour
    // 36; WebP at quality 90 alpha 1, colour 20.
    for (const Case c : {Case{"mov", "", 2, 3}, Case{"webm", "libvpx-vp9", 45, 40}, Case{"webp", nullptr, 2, 24}}) {
        SCOPED_TRACE(c.format);
        const fs::path out = render_to(*dir / "src.mov", *dir / (std::string("lossy.") + c.format), c.format);
        EXPECT_TRUE(clip_has_alpha(out.string()) || !c.decoder);
        const std::vector<cv::Mat> got = c.decoder ? ffmpeg_bgra_frames(out, c.decoder) : webp_frames(out);
        ASSERT_EQ(got.size(), chain->size());
        const int alpha = channel_difference(got, *chain, 3), colour = colour_where_opaque(got, *chain);
        EXPECT_LE(alpha, c.alpha_bound);
        EXPECT_LE(colour, c.colour_bound);
    }
}

TEST_F(AlphaRender, GifKeepsBinaryTransparency) {
    const fs::path out = render_to(*dir / "src.mov", *dir / "out.gif", "gif");
    const std::vector<cv::Mat> got = ffmpeg_bgra_frames(out);
    ASSERT_EQ(got.size(), chain->size());
    long long wrong = 0, total = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
        for (int y = 0; y < got[i].rows; ++y)
            for (int x = 0; x < got[i].cols; ++x, ++total) {
                const int a = got[i].at<cv::Vec4b>(y, x)[3];
                ASSERT_TRUE(a == 0 || a == 255);
                if ((a == 255) != ((*chain)[i].at<cv::Vec4b>(y, x)[3] >= 128)) ++wrong;
            }
    EXPECT_EQ(wrong, 0) << "of " << total;
}

TEST(AlphaFlatten, Mp4LaysAHalfTransparentGradientOverTheBackground) {
    TempDir dir;
    // A smooth gradient, alpha rising from 0 to 128 across the frame.
    std::vector<cv::Mat> frames;
    for (int f = 0; f < 4; ++f) {
        cv::Mat frame(64, 96, CV_8UC4);
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 96; ++x)
                frame.at<cv::Vec4b>(y, x) = cv::Vec4b(static_cast<uchar>(40 + x), static_cast<uchar>(60 + y),
                                                      static_cast<uchar>(150 - x / 2), static_cast<uchar>(x * 128 / 95));
        frames.push_back(frame);
    }
    write_alpha_clip(dir / "grad.mov", frames, {"-c:v", "png", "-pix_fmt", "rgba"});
    const std::vector<cv::Mat> chain = chain_frames(dir / "grad.mov");
    const fs::path out = render_to(dir / "grad.mov", dir / "out.mp4", "mp4", cv::Vec3b(255, 255, 255));
    const std::vector<cv::Mat> got = decode_frames(out);
    ASSERT_EQ(got.size(), chain.size());
    // The chain's frames laid over white, encoded as the MP4 format encodes
    // an opaque clip: the MP4's own conversion to YUV and back (which alone
    // shifts this gradient's blue by about 2.7 levels on average) aside, the
    // render matches them within 2 levels on average (the largest single
    // difference, 7, is the lossy encode's own).
    std::vector<cv::Mat> flattened;
    for (const cv::Mat& f : chain) {
        cv::Mat opaque;
        cv::cvtColor(flatten_over(f, {255, 255, 255}), opaque, cv::COLOR_BGR2BGRA);
        flattened.push_back(opaque);
    }
    const OutputFormat& mp4 = *find_output_format("mp4");
    write_alpha_clip(dir / "want.mp4", flattened, mp4.video_args);
    const std::vector<cv::Mat> want = decode_frames(dir / "want.mp4");
    ASSERT_EQ(want.size(), got.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        cv::Mat d;
        cv::absdiff(got[i], want[i], d);
        const cv::Scalar mean = cv::mean(d);
        for (int c = 0; c < 3; ++c) EXPECT_LE(mean[c], 2.0) << "frame " << i << " channel " << c;
    }
    // And against the composited frames themselves, on average.
    for (std::size_t i = 0; i < got.size(); ++i) {
        cv::Mat d;
        cv::absdiff(got[i], flatten_over(chain[i], {255, 255, 255}), d);
        const cv::Scalar mean = cv::mean(d);
        for (int c = 0; c < 3; ++c) EXPECT_LE(mean[c], 3.5) << "frame " << i << " channel " << c;
    }
    const cv::Mat pixel(1, 1, CV_8UC4, cv::Scalar(200, 0, 255, 128));
    EXPECT_EQ(flatten_over(pixel, {255, 255, 255}).at<cv::Vec3b>(0, 0), cv::Vec3b(227, 127, 255));
    EXPECT_EQ(parse_background("#FF8000"), cv::Vec3b(0, 128, 255));
    EXPECT_FALSE(parse_background("ff8000"));
    EXPECT_FALSE(parse_background("#ff80zz"));
}

}  // namespace
}  // namespace qm::test
