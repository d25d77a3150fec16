// Previews of a clip with alpha carry it: WebP images named in the reply,
// whose alpha is the chain's on the decoded frame, in /preview,
// /preview_batch and the stream; a clip without alpha keeps its JPEGs.
#include <filesystem>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "effects/chain.h"
#include "effects/settings.h"
#include "tests/support/alpha_media.h"
#include "tests/support/process.h"
#include "tests/support/service.h"
#include "video/frame_decoder.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

// Turns a base64 image from a reply into pixels. GLib allocates the decoded bytes, so they are
// copied into a vector and released with g_free before OpenCV reads the copy.
cv::Mat decode_image(const std::string& base64) {
    gsize length = 0;
    guchar* bytes = g_base64_decode(base64.c_str(), &length);
    const std::vector<uchar> data(bytes, bytes + length);
    g_free(bytes);
    // IMREAD_UNCHANGED keeps a fourth channel if the image has one. The default flag would give
    // three channels for any image, and the type checks below could not tell alpha from no alpha.
    return cv::imdecode(data, cv::IMREAD_UNCHANGED);
}

// Needs a four-channel image: extractChannel throws when there is no channel 3.
cv::Mat alpha_of(const cv::Mat& image) {
    cv::Mat alpha;
    cv::extractChannel(image, alpha, 3);
    return alpha;
}

TEST(AlphaPreview, ImagesCarryTheChainsAlpha) {
    Service service;
    TempDir dir;
    write_alpha_clip(dir / "a.mov", alpha_fixture(96, 64, 6), {"-c:v", "qtrle", "-pix_fmt", "argb"});
    const std::string id = service.upload_ok(dir / "a.mov", "a.mov")["upload_id"];
    // The chain on the frames as decoded.
    auto decoder = FrameDecoder::open_alpha((dir / "a.mov").string(), 1);
    ASSERT_TRUE(decoder);
    std::vector<cv::Mat> frames, chain;
    cv::Mat f;
    const EffectParams params;
    for (int i = 0; decoder->read(f); ++i) {
        // Copying a cv::Mat shares its pixels, so without clone() a later read into f could change
        // frames already kept.
        frames.push_back(f.clone());
        chain.push_back(apply_frame_effects(f, i, params, make_boil_variation(64, 96, params, i, FrameRate{25, 1}), 64, 96));
    }
    ASSERT_EQ(chain.size(), 6u);

    // Out of order on purpose of coverage: 3, back to 0, then 5, the last index of six frames.
    for (int n : {3, 0, 5}) {
        SCOPED_TRACE(n);
        auto res = service.client()->Get("/preview?upload_id=" + id + "&frame=" + std::to_string(n));
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200) << res->body;
        const auto reply = nlohmann::json::parse(res->body);
        EXPECT_EQ(reply["image_format"], "webp");
        const cv::Mat original = decode_image(reply["original"]), effect = decode_image(reply["effect"]);
        // These stop the test before alpha_of would throw on a three-channel image.
        ASSERT_EQ(effect.type(), CV_8UC4);
        ASSERT_EQ(original.type(), CV_8UC4);
        // NORM_INF is the largest difference of any pixel, so 0 demands equal alpha everywhere;
        // one pixel off by 1 would give 1.
        EXPECT_EQ(cv::norm(alpha_of(effect), alpha_of(chain[n]), cv::NORM_INF), 0);
        EXPECT_EQ(cv::norm(alpha_of(original), alpha_of(frames[n]), cv::NORM_INF), 0);
    }
    auto batch = service.client()->Get("/preview_batch?upload_id=" + id + "&num_frames=6");
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->status, 200) << batch->body;
    const auto reply = nlohmann::json::parse(batch->body);
    EXPECT_EQ(reply["image_format"], "webp");
    // Checked before the loop, since indexing a const JSON array past its end is undefined.
    ASSERT_EQ(reply["effect_frames"].size(), 6u);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(cv::norm(alpha_of(decode_image(reply["effect_frames"][i])), alpha_of(chain[i]), cv::NORM_INF), 0)
            << i;

    // Without alpha: JPEG as before, no format named.
    write_alpha_clip(dir / "o.mp4", alpha_fixture(96, 64, 2), {"-c:v", "libx264", "-pix_fmt", "yuv420p"});
    const std::string opaque = service.upload_ok(dir / "o.mp4", "o.mp4")["upload_id"];
    auto plain = service.client()->Get("/preview?upload_id=" + opaque + "&frame=1");
    ASSERT_TRUE(plain);
    const auto plain_reply = nlohmann::json::parse(plain->body);
    EXPECT_FALSE(plain_reply.contains("image_format"));
    // JPEG has no alpha channel, so the unchanged decode gives three channels.
    EXPECT_EQ(decode_image(plain_reply["effect"]).type(), CV_8UC3);
}

}  // namespace
}  // namespace qm::test
