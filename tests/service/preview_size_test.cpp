// Previews fitted to the box they are shown in: the chain runs on the whole
// frame, then both images are scaled to fit by area averaging, aspect kept,
// never enlarged; each reply is exactly the full-size images scaled so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "effects/chain.h"
#include "service/preview_cache.h"
#include "tests/support/media.h"
#include "tests/support/service.h"

namespace qm::test {
namespace {
using nlohmann::json;

// Asks the service for previews in display boxes and compares each reply with the same result
// worked out here by the effect chain, cv::resize and the JPEG encoder. The clip and its decoded
// frames are made once for the suite and only read afterwards, while each test gets its own
// service, upload and client. get adds the upload id to a request, and processed gives the
// expected effect before scaling. The images are compared as base64 text, so both sides have to
// decode, process and encode alike.
class PreviewSize : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media = new TempDir();
        make_clip(*media / "clip.mp4", {.width = 80, .height = 60, .frames = 6});
        // The position in this vector is the frame number used in the requests.
        frames = new std::vector<cv::Mat>(decode_frames(*media / "clip.mp4"));
    }
    static void TearDownTestSuite() {
        delete frames;
        delete media;
    }
    void SetUp() override {
        upload_id = service.upload_ok(*media / "clip.mp4", "clip.mp4").at("upload_id");
        client = service.client();
    }
    httplib::Result get(const std::string& path, httplib::Params params) {
        // params is a copy, so the added id does not reach the caller's set.
        params.emplace("upload_id", upload_id);
        return client->Get(path, params, httplib::Headers{});
    }
    // The processed frame as the chain makes it, at full size.
    static cv::Mat processed(int frame, const EffectParams& params = {}) {
        const cv::Mat& f = (*frames)[static_cast<std::size_t>(frame)];
        // The sizes and the maps come from the full frame, never from the box, so the effect is
        // the same whatever size is shown.
        return apply_frame_effects(f, frame, params, make_boil_maps(f.rows, f.cols, params), f.rows,
                                   f.cols, FALLBACK_FRAME_RATE);
    }
    static TempDir* media;
    static std::vector<cv::Mat>* frames;
    Service service;
    std::string upload_id;
    std::unique_ptr<httplib::Client> client;
};
TempDir* PreviewSize::media = nullptr;
std::vector<cv::Mat>* PreviewSize::frames = nullptr;

TEST_F(PreviewSize, RepliesAreTheFullImagesScaledToFit) {
    struct Case {
        const char* what;
        httplib::Params box;
        cv::Size shown;
    };
    // The scale is the smaller of max_width / 80 and max_height / 60, at most 1; an absent side
    // sets no limit. The 33 x 33 box scales by 33/80, so the height is 24.75, rounded to 25. The
    // 81 x 17 box scales by 17/60, so the width is 22.67, rounded to 23.
    const Case cases[] = {
        {"no box", {}, {80, 60}},
        {"a larger box", {{"max_width", "200"}, {"max_height", "200"}}, {80, 60}},
        {"the frame's own size", {{"max_width", "80"}, {"max_height", "60"}}, {80, 60}},
        {"width only", {{"max_width", "40"}}, {40, 30}},
        {"height only", {{"max_height", "45"}}, {60, 45}},
        {"an odd square", {{"max_width", "33"}, {"max_height", "33"}}, {33, 25}},
        {"height the tighter", {{"max_width", "81"}, {"max_height", "17"}}, {23, 17}},
        {"a wide box above the frame in width only", {{"max_width", "500"}, {"max_height", "30"}},
         {40, 30}},
    };
    // These two values must stay equal to the noise parameters put into each request below, or the
    // expected images are those of other settings.
    const EffectParams grain = [] {
        EffectParams p;
        p.noise_type = NoiseType::grain_medium;
        p.noise_intensity = 0.2;
        return p;
    }();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The size rule is checked by itself first, so that a wrong size shows as a size and not
        // merely as differing images.
        EXPECT_EQ(fitted_size({80, 60}, [&] {
                      DisplaySize box;
                      // A side missing from the box keeps the default of DisplaySize.
                      for (const auto& [name, value] : c.box)
                          (name == "max_width" ? box.max_width : box.max_height) = std::stoi(value);
                      return box;
                  }()),
                  c.shown);
        for (const int frame : {1, 4}) {
            // Each request starts from a fresh copy: Params is a multimap, so emplace would add a
            // second frame beside the first instead of replacing it.
            httplib::Params params = c.box;
            params.emplace("frame", std::to_string(frame));
            params.emplace("noise_type", "grain_medium");
            params.emplace("noise_intensity", "0.2");
            const auto r = get("/preview", params);
            ASSERT_TRUE(r);
            ASSERT_EQ(r->status, 200) << r->body;
            const json reply = json::parse(r->body);
            cv::Mat effect, original;
            // Effects first, scaling second. Noise laid on an already scaled frame would not be
            // averaged down and would give other pixels.
            cv::resize(processed(frame, grain), effect, c.shown, 0, 0, cv::INTER_AREA);
            cv::resize((*frames)[frame], original, c.shown, 0, 0, cv::INTER_AREA);
            // Single previews are encoded at quality 85, the batch below at 80; the text matches
            // only with the same quality.
            EXPECT_EQ(reply.at("effect"), jpeg_base64(effect, 85)) << "frame " << frame;
            EXPECT_EQ(reply.at("original"), jpeg_base64(original, 85)) << "frame " << frame;
        }
    }
    // A batch fits every frame the same way.
    const auto r = get("/preview_batch", {{"num_frames", "5"}, {"max_width", "33"}});
    ASSERT_TRUE(r);
    const json batch = json::parse(r->body);
    // Checked before the loop, which indexes the frames.
    ASSERT_EQ(batch.at("effect_frames").size(), 5u);
    for (int frame = 0; frame < 5; ++frame) {
        cv::Mat effect, original;
        // A width limit of 33 alone gives the same 33 x 25 as the square box above. The request
        // names no settings, so the default EffectParams apply.
        cv::resize(processed(frame), effect, {33, 25}, 0, 0, cv::INTER_AREA);
        cv::resize((*frames)[frame], original, {33, 25}, 0, 0, cv::INTER_AREA);
        EXPECT_EQ(batch.at("effect_frames").at(frame), jpeg_base64(effect, 80)) << frame;
        EXPECT_EQ(batch.at("original_frames").at(frame), jpeg_base64(original, 80)) << frame;
    }
}

TEST_F(PreviewSize, RefusesBoxesThatAreNoSize) {
    for (const char* route : {"/preview", "/preview_batch"}) {
        for (const char* side : {"max_width", "max_height"}) {
            // An empty value is refused too: it is not the same as leaving the side out, which
            // means no limit.
            for (const char* value : {"0", "-5", "wide", "1.5", ""}) {
                SCOPED_TRACE(std::string(route) + " " + side + "=" + value);
                // Only one side is sent, and the error has to name that side.
                const auto r = get(route, {{side, value}});
                ASSERT_TRUE(r);
                EXPECT_EQ(r->status, 400);
                EXPECT_EQ(json::parse(r->body).at("error"),
                          std::string(side) + " must be a whole number of pixels above 0");
            }
        }
    }
}

}  // namespace
}  // namespace qm::test
