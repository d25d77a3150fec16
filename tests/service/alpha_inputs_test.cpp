// Every kind of clip with alpha, made with ffmpeg, through the service over
// HTTP: /upload says it carries alpha, previews (one frame or a batch)
// carry the chain's alpha on the frames as decoded, and renders to a PNG sequence and to an animated
// PNG hold the chain's frames exactly, as ffmpeg reads them back.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "effects/chain.h"
#include "effects/frame_rate.h"
#include "effects/settings.h"
#include "system/zip_archive.h"
#include "tests/support/alpha_media.h"
#include "tests/support/process.h"
#include "tests/support/service.h"
#include "tests/support/wait.h"
#include "tests/support/zip_maker.h"
#include "video/frame_decoder.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

constexpr int WIDTH = 64, HEIGHT = 48, FRAMES = 5;

struct AlphaInput {
    const char* name;
    // The file sent; a printf pattern for numbered images, which are sent
    // as one zip.
    const char* file;
    std::vector<std::string> args;  // ffmpeg's encoder options
    const char* ffmpeg_decoder;     // how ffmpeg itself reads the alpha
    const char* fps = "25";
    int stored_frames = FRAMES;  // the frames of the clip the service keeps
};

const std::vector<AlphaInput>& alpha_inputs() {
    static const std::vector<AlphaInput> inputs = {
        {"ProRes4444", "clip.mov", {"-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le"}, ""},
        {"QuickTimeAnimation", "clip.mov", {"-c:v", "qtrle", "-pix_fmt", "argb"}, ""},
        {"PngInMov", "clip.mov", {"-c:v", "png", "-pix_fmt", "rgba"}, ""},
        {"PngInMkv", "clip.mkv", {"-c:v", "png", "-pix_fmt", "rgba"}, ""},
        {"Ffv1", "clip.mkv", {"-c:v", "ffv1", "-pix_fmt", "bgra"}, ""},
        {"WebmVp9", "clip.webm",
         {"-c:v", "libvpx-vp9", "-pix_fmt", "yuva420p", "-auto-alt-ref", "0", "-crf", "20", "-b:v", "0"},
         "libvpx-vp9"},
        {"AnimatedPng", "clip.apng", {"-c:v", "apng", "-pix_fmt", "rgba", "-plays", "0"}, ""},
        // ffmpeg's own palette with a transparent entry: the anti-aliased
        // edges become binary at half coverage. A GIF is kept looped to five
        // seconds: ten passes over its five frames at ten a second.
        {"TransparentGif", "clip.gif",
         {"-vf", "split[a][b];[a]palettegen=reserve_transparent=1[p];[b][p]paletteuse=alpha_threshold=128",
          "-c:v", "gif"},
         "", "10", 50},
        {"PngSequenceZip", "shot_%04d.png", {"-c:v", "png", "-pix_fmt", "rgba", "-start_number", "1"}, "", "24"},
    };
    return inputs;
}

cv::Mat decode_image(const std::string& base64) {
    gsize length = 0;
    guchar* bytes = g_base64_decode(base64.c_str(), &length);
    const std::vector<uchar> data(bytes, bytes + length);
    g_free(bytes);
    return cv::imdecode(data, cv::IMREAD_UNCHANGED);
}

int largest_difference(const cv::Mat& a, const cv::Mat& b, int channel) {
    cv::Mat ca, cb;
    cv::extractChannel(a, ca, channel);
    cv::extractChannel(b, cb, channel);
    return static_cast<int>(cv::norm(ca, cb, cv::NORM_INF));
}

// The largest colour difference where the wanted frame's alpha is at least
// `lowest`: colour under alpha 0 is no part of the picture (a GIF's
// transparent entry has a colour of its own), and a lossy image spends
// little on colour that is barely seen.
int colour_where_alpha(const cv::Mat& got, const cv::Mat& want, int lowest) {
    int worst = 0;
    for (int y = 0; y < want.rows; ++y)
        for (int x = 0; x < want.cols; ++x) {
            const auto w = want.at<cv::Vec4b>(y, x), g = got.at<cv::Vec4b>(y, x);
            if (w[3] >= lowest)
                for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(w[c] - g[c]));
        }
    return worst;
}

int colour_where_alpha(const std::vector<cv::Mat>& got, const std::vector<cv::Mat>& want, int lowest) {
    if (got.size() != want.size()) return -1;
    int worst = 0;
    for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, colour_where_alpha(got[i], want[i], lowest));
    return worst;
}

// The finished job's status, after starting it with /process.
nlohmann::json render(const Service& service, const std::string& upload_id, const char* format) {
    auto res = service.client()->Post("/process", nlohmann::json{{"upload_id", upload_id}, {"format", format}}.dump(),
                                      "application/json");
    if (!res || res->status != 200) throw std::runtime_error("process failed: " + (res ? res->body : "no reply"));
    const std::string job = nlohmann::json::parse(res->body)["job_id"];
    nlohmann::json status;
    wait_for([&] {
        status = nlohmann::json::parse(service.client()->Get("/status/" + job)->body);
        return status["status"] != "processing";
    }, "the job's end");
    return status;
}

class AlphaInputThroughTheService : public testing::TestWithParam<AlphaInput> {
protected:
    static void SetUpTestSuite() { service = new Service; }
    static void TearDownTestSuite() {
        delete service;
        service = nullptr;
    }
    static Service* service;
};
Service* AlphaInputThroughTheService::service = nullptr;

TEST_P(AlphaInputThroughTheService, UploadPreviewAndRenderKeepAlpha) {
    const AlphaInput& input = GetParam();
    TempDir dir;
    const fs::path clip = dir / input.file;
    write_alpha_clip(clip, alpha_fixture(WIDTH, HEIGHT, FRAMES), input.args, input.fps);
    const bool sequence = clip.string().find('%') != std::string::npos;
    if (sequence) {
        fs::remove(dir / "frames.zip");
        write_zip(dir / "frames.zip", entries_of_folder(dir.path()));
    }

    const nlohmann::json uploaded =
        sequence ? service->upload_ok(dir / "frames.zip", "frames.zip") : service->upload_ok(clip, input.file);
    EXPECT_EQ(uploaded["alpha"], true);
    const int frames = input.stored_frames;
    ASSERT_EQ(uploaded["total_frames"], frames);
    const std::string id = uploaded["upload_id"];

    // The frames as the service holds and decodes them: ffmpeg's own
    // decoding of the file sent, within swscale's rounding.
    const fs::path stored = service->uploads() / (id + "_input.mp4");
    auto decoder = FrameDecoder::open_alpha(stored.string(), 1);
    ASSERT_TRUE(decoder);
    std::vector<cv::Mat> decoded, chain;
    cv::Mat f;
    while (decoder->read(f)) decoded.push_back(f.clone());
    ASSERT_EQ(decoded.size(), static_cast<std::size_t>(frames));
    std::vector<cv::Mat> theirs = ffmpeg_bgra_frames(clip, input.ffmpeg_decoder);
    ASSERT_EQ(theirs.size(), static_cast<std::size_t>(FRAMES));
    for (int i = FRAMES; i < frames; ++i) theirs.push_back(theirs[i % FRAMES]);
    EXPECT_LE(channel_difference(decoded, theirs, 3), 1);
    EXPECT_LE(colour_where_alpha(decoded, theirs, 1), 1);
    // Transparent pixels and partly covered ones, as drawn.
    double lowest = 0, highest = 0;
    cv::Mat alpha;
    cv::extractChannel(decoded[0], alpha, 3);
    cv::minMaxLoc(alpha, &lowest, &highest);
    EXPECT_EQ(lowest, 0);
    EXPECT_EQ(highest, 255);

    const EffectParams params;
    const FrameRate rate = frame_rate_from_fps(uploaded["fps"].get<double>());
    for (int i = 0; i < frames; ++i)
        chain.push_back(apply_frame_effects(decoded[i], i, params, make_boil_variation(HEIGHT, WIDTH, params, i, rate),
                                            HEIGHT, WIDTH));
    // The boil moved the edges: the chain's alpha is not the source's.
    ASSERT_GT(channel_difference(chain, decoded, 3), 0);

    // Previews: WebP whose alpha is the chain's, bit for bit (WebP keeps
    // alpha losslessly); its colour is lossy: measured within 12 to 15
    // where alpha is at least 128, 18 for the GIF's dithered frames.
    for (int n : {frames - 1, 1}) {
        SCOPED_TRACE("preview of frame " + std::to_string(n));
        auto res = service->client()->Get("/preview?upload_id=" + id + "&frame=" + std::to_string(n));
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        const auto reply = nlohmann::json::parse(res->body);
        EXPECT_EQ(reply["image_format"], "webp");
        const cv::Mat original = decode_image(reply["original"]), effect = decode_image(reply["effect"]);
        ASSERT_EQ(effect.type(), CV_8UC4);
        ASSERT_EQ(original.type(), CV_8UC4);
        ASSERT_EQ(effect.size(), cv::Size(WIDTH, HEIGHT));
        EXPECT_EQ(largest_difference(effect, chain[n], 3), 0);
        EXPECT_EQ(largest_difference(original, decoded[n], 3), 0);
        EXPECT_LE(colour_where_alpha(effect, chain[n], 128), 24);
    }

    // A batch of the first frames, made through the preview's own stages.
    auto batch = service->client()->Get("/preview_batch?upload_id=" + id + "&num_frames=" + std::to_string(FRAMES));
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->status, 200) << batch->body;
    const auto batch_reply = nlohmann::json::parse(batch->body);
    EXPECT_EQ(batch_reply["image_format"], "webp");
    ASSERT_EQ(batch_reply["effect_frames"].size(), static_cast<std::size_t>(FRAMES));
    for (int i = 0; i < FRAMES; ++i) {
        const cv::Mat effect = decode_image(batch_reply["effect_frames"][i]);
        ASSERT_EQ(effect.type(), CV_8UC4) << "batch frame " << i;
        EXPECT_EQ(largest_difference(effect, chain[i], 3), 0) << "batch frame " << i;
        EXPECT_EQ(largest_difference(decode_image(batch_reply["original_frames"][i]), decoded[i], 3), 0)
            << "batch frame " << i;
    }

    // Renders to the exact formats with alpha, read back by ffmpeg.
    const nlohmann::json apng = render(*service, id, "apng");
    ASSERT_EQ(apng["status"], "complete") << apng;
    const std::vector<cv::Mat> apng_frames = ffmpeg_bgra_frames(apng["output_path"].get<std::string>());
    const nlohmann::json png = render(*service, id, "png");
    ASSERT_EQ(png["status"], "complete") << png;
    unpack_zip(png["output_path"].get<std::string>(), dir / "frames", 1 << 30);
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(dir / "frames")) names.push_back(e.path());
    ASSERT_EQ(names.size(), static_cast<std::size_t>(frames));
    std::sort(names.begin(), names.end());
    std::string pattern = names[0].string();
    pattern.replace(pattern.size() - std::string("00000.png").size(), 5, "%05d");
    const std::vector<cv::Mat> png_frames = ffmpeg_bgra_frames(pattern);
    for (const auto& [what, got] : {std::pair{"apng", &apng_frames}, std::pair{"png", &png_frames}})
        for (int c = 0; c < 4; ++c) EXPECT_EQ(channel_difference(*got, chain, c), 0) << what << " channel " << c;
}

INSTANTIATE_TEST_SUITE_P(Formats, AlphaInputThroughTheService, testing::ValuesIn(alpha_inputs()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::test
