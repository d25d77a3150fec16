// Previews of settings that change over the clip: a keyed query gives, byte
// for byte, the preview of the plain values at the frame; keys that cannot
// be taken get 400 with what is wrong; a switch that follows the picture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "effects/keyframes.h"
#include "tests/support/media.h"
#include "tests/support/service.h"

namespace qm::test {
namespace {
using nlohmann::json;

// Compares previews over HTTP in pairs: one request carries lists of keys, the other the plain
// values these keys give at the frame, and the images must be identical. The query helper turns
// settings into URL parameters, and plain_at works out the plain side for a frame and a picture
// height. Further tests cover keys that are refused and sizes that follow the picture's height.
// Each test has its own service, client and 12-frame clip of 60 lines.
const json KEYS = json::parse(R"({
    "shift": [{"frame": 0, "value": 2}, {"frame": 10, "value": 8, "ease": "smooth"}],
    "wave_type": [{"frame": 0, "value": "sine"}, {"frame": 4, "value": "square"}],
    "noise_type": [{"frame": 0, "value": "grain_coarse"}],
    "noise_intensity": [{"frame": 2, "value": 0.1}, {"frame": 8, "value": 0.45}]
})");

httplib::Params query(const std::string& upload_id, const json& settings) {
    httplib::Params params{{"upload_id", upload_id}};
    // Texts go in as they are, because dump() would put quotes around them: sine must not become
    // "sine". Lists of keys and numbers are sent as their JSON text.
    for (const auto& [name, value] : settings.items())
        params.emplace(name, value.is_string() ? value.get<std::string>() : value.dump());
    return params;
}

// The plain values of the settings at a frame, as the page sends them.
json plain_at(const json& keyed, long long frame, int height) {
    // Uses the program's own evaluation of keys, so the tests show that the routes apply it at the
    // right frame, not that its values are right.
    const EffectParams at = animated_params_from_json(keyed).at(frame, height);
    json plain;
    for (const Setting& s : settings()) plain[s.name] = value_text(s, at);
    return plain;
}

// The members are destroyed in reverse order: the client goes before the service, and the service
// before the folder.
class KeyedPreview : public ::testing::Test {
protected:
    void SetUp() override {
        make_clip(dir / "clip.mp4", {.width = 80, .height = 60, .frames = 12});
        upload_id = service.upload_ok(dir / "clip.mp4", "clip.mp4").at("upload_id");
        client = service.client();
    }
    httplib::Result get(const std::string& path, const httplib::Params& params) {
        return client->Get(path, params, httplib::Headers{});
    }
    TempDir dir;
    Service service;
    std::string upload_id;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(KeyedPreview, IsThePreviewOfThePlainValuesAtTheFrame) {
    // Chosen around the keys: 0 lies before the first noise_intensity key, 3 and 4 on either side
    // of the change to square, 7 between keys, and 11 is the clip's last frame, past the last key
    // at 10.
    for (const int frame : {0, 3, 4, 7, 11}) {
        SCOPED_TRACE(frame);
        httplib::Params keyed = query(upload_id, KEYS);
        keyed.emplace("frame", std::to_string(frame));
        httplib::Params plain = query(upload_id, plain_at(KEYS, frame, 60));
        plain.emplace("frame", std::to_string(frame));
        const auto a = get("/preview", keyed);
        const auto b = get("/preview", plain);
        ASSERT_TRUE(a && b);
        // Two equal error replies would also pass the comparison below, so the keyed one must be a
        // real preview.
        ASSERT_EQ(a->status, 200) << a->body;
        EXPECT_EQ(a->body, b->body);
    }
    // A batch: each frame on the values at its own index.
    httplib::Params keyed = query(upload_id, KEYS);
    keyed.emplace("num_frames", "8");
    const json batch = json::parse(get("/preview_batch", keyed)->body);
    ASSERT_EQ(batch.at("effect_frames").size(), 8u);
    // Indexes into a batch of 8, so 7 is the last. The plain batch uses one frame's values
    // throughout, so it can be compared with the keyed batch only at that frame's index.
    for (const int frame : {1, 4, 7}) {
        httplib::Params plain = query(upload_id, plain_at(KEYS, frame, 60));
        plain.emplace("num_frames", "8");
        const json plain_batch = json::parse(get("/preview_batch", plain)->body);
        EXPECT_EQ(batch.at("effect_frames").at(frame), plain_batch.at("effect_frames").at(frame))
            << frame;
    }
}

TEST_F(KeyedPreview, RefusesKeysItCannotTakeAndGoesOnServing) {
    // Each message names the setting and, where one key is at fault, its frame, so that the user
    // can find it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"([{"frame": 0, "value": 12}])", "shift: key at frame 0: 12 is out of range (1 to 10)"},
        {R"([{"frame": -4, "value": 3}])", "shift: key at frame -4: frames run from 0"},
        {R"([{"frame": 0, "value": 3, "ease": "wobble"}])",
         "shift: key at frame 0: unknown ease \"wobble\" (linear, smooth or hold)"},
        {R"([{"frame": 0, "value": 3}, )", "shift: the keys are not valid JSON"},
        {R"([])", "shift: a list of keys needs at least one key"},
        // A key sent alone, not in a list.
        {R"({"frame": 0, "value": 3})", "shift: keys must be a list"},
    };
    for (const char* route : {"/preview", "/preview_batch"}) {
        for (const auto& [keys, message] : cases) {
            SCOPED_TRACE(std::string(route) + " " + keys);
            const auto r = get(route, {{"upload_id", upload_id}, {"shift", keys}});
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 400);
            const std::string error = json::parse(r->body).at("error");
            // Compares only the beginning, so an expected text may stop early, as "keys must be a
            // list" does. An error shorter than the expected text still fails.
            EXPECT_EQ(error.substr(0, message.size()), message) << error;
        }
    }
    // A plain value that does not parse fails as before.
    EXPECT_EQ(get("/preview", {{"upload_id", upload_id}, {"hold", "0.8"}})->status, 500);
    // The same upload still gets its preview after the refusals.
    EXPECT_EQ(get("/preview", {{"upload_id", upload_id}})->status, 200);
}

TEST_F(KeyedPreview, RelativeSizesScaleWithTheFramesHeight) {
    // 60 lines: shift 18 of a 1080-line picture is shift 1 here.
    const auto relative = get("/preview", {{"upload_id", upload_id}, {"frame", "2"},
                                           {"shift", "9"}, {"region", "18"},
                                           {"relative_sizes", "1"}});
    // The factor is 60 / 1080, or 1/18: region 18 becomes 1, and shift 9 becomes 0.5, which must
    // come out as 1, the lowest shift allowed.
    const auto plain = get("/preview", {{"upload_id", upload_id}, {"frame", "2"},
                                        {"shift", "1"}, {"region", "1"}});
    ASSERT_TRUE(relative && plain);
    ASSERT_EQ(relative->status, 200) << relative->body;
    EXPECT_EQ(relative->body, plain->body);
    // A switch value that cannot be read gives 500, like an unreadable plain number, and not the
    // 400 that bad keys get.
    EXPECT_EQ(get("/preview", {{"upload_id", upload_id}, {"relative_sizes", "maybe"}})->status, 500);
}

}  // namespace
}  // namespace qm::test
