// Renders whose settings change over the clip: each frame exactly the frame
// a plain render with that frame's values gives, chunks that join into the
// whole, /process alike; and sizes that follow the picture.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "effects/keyframes.h"
#include "tests/cli/cli_support.h"
#include "tests/support/media.h"
#include "tests/support/process.h"
#include "tests/support/service.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Keys on a boil setting (maps change), a style, the noise and an offset,
// with every ease.
const json KEYED = json::parse(R"({
    "shift": [{"frame": 0, "value": 2}, {"frame": 16, "value": 9, "ease": "smooth"}],
    "random": [{"frame": 3, "value": 0.2, "ease": "hold"}, {"frame": 12, "value": 0.9}],
    "noise_type": [{"frame": 0, "value": "grain_fine"}, {"frame": 12, "value": "static"}],
    "noise_intensity": [{"frame": 0, "value": 0.05}, {"frame": 23, "value": 0.4}],
    "ca_red": [{"frame": 6, "value": -3, "ease": "hold"}, {"frame": 18, "value": 4}],
    "hold": 1
})");

// The plain options of the values at a frame.
std::vector<std::string> plain_options(const EffectParams& params) {
    // Spells out every setting in the table, so the plain render does not lean on the program's
    // defaults. The comparison relies on value_text writing a number so that it reads back as the
    // same value, also for values between two keys.
    std::vector<std::string> args;
    for (const Setting& s : settings())
        args.insert(args.end(), {"--" + std::string(s.name), value_text(s, params)});
    return args;
}

// Takes the arguments by value so that adding -q leaves the caller's list alone. The check is not
// fatal, as gtest's ASSERT macros cannot be used in a function that returns a value; after a
// failure the caller goes on and meets the missing output itself.
RunResult render_ok(std::vector<std::string> args, const fs::path& cwd) {
    args.push_back("-q");
    RunResult r = run_render(args, cwd);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r;
}

// Shares one short clip and the KEYED preset among the tests, and gives each test its own output
// folder. The tests mostly render to FFV1, which is lossless, so decoded frames can be compared
// byte for byte.
class KeyedRender : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media = new TempDir();
        // With 24 frames, the last key in KEYED, at frame 23, falls on the last frame. The tests
        // below repeat this count and the height of 72, so change them together.
        make_clip(*media / "clip.mkv", {.width = 96, .height = 72, .frames = 24,
                                        .pattern = "testsrc2", .codec = "ffv1"});
        // Written from the same object that the tests parse, so the file and the expected values
        // cannot drift apart.
        write_file(*media / "keys.json", KEYED.dump());
    }
    static void TearDownTestSuite() { delete media; }
    static TempDir* media;
    TempDir dir;
};
// Null until SetUpTestSuite makes the folder.
TempDir* KeyedRender::media = nullptr;

// Makes one keyed render of the whole clip the reference, then rebuilds it in two ways: single
// frames rendered with fixed options, and chunks rendered with the same preset. The last part
// checks that an option wins over the preset.
TEST_F(KeyedRender, EachFrameIsThePlainRenderOfItsValues) {
    const fs::path clip = *media / "clip.mkv";
    render_ok({clip.string(), "-o", (dir / "keyed.mkv").string(), "--format", "ffv1", "--preset",
               (*media / "keys.json").string()},
              dir.path());
    const auto keyed = decoded_frames(dir / "keyed.mkv");
    // Fatal, because the loop below indexes keyed up to frame 23.
    ASSERT_EQ(keyed.size(), 24u);

    // The expected values come straight from the keyframe code, without passing through the
    // program's preset reading.
    const AnimatedParams settings = animated_params_from_json(KEYED);
    // Key frames, frames between keys, before the first and after the last.
    for (const int n : {0, 2, 3, 5, 8, 12, 16, 19, 23}) {
        // For random, whose first key is at frame 3, frames 0 and 2 come before it; for ca_red,
        // whose last key is at 18, frames 19 and 23 come after it.
        SCOPED_TRACE("frame " + std::to_string(n));
        const fs::path one = dir / ("plain" + std::to_string(n) + ".mkv");
        // The end of a range is excluded, so frame 3 is asked for as 3:4. The frame is picked from
        // the full clip instead of being cut out first, which keeps its number the same as in the
        // keyed render.
        std::vector<std::string> args = {clip.string(), "-o", one.string(), "--format", "ffv1",
                                         "--frames", std::to_string(n) + ":" + std::to_string(n + 1)};
        // The 72 is the clip's height, which the settings need when sizes are relative to the
        // picture.
        const auto plain = plain_options(settings.at(n, 72));
        args.insert(args.end(), plain.begin(), plain.end());
        render_ok(args, dir.path());
        const auto frames = decoded_frames(one);
        ASSERT_EQ(frames.size(), 1u);
        // Compared inside EXPECT_TRUE so that a mismatch does not print the raw bytes of both
        // frames.
        EXPECT_TRUE(frames[0] == keyed[static_cast<std::size_t>(n)]);
    }

    // Chunks, each numbering its frames as the clip does, join into the whole.
    std::vector<std::string> joined;
    // The ranges meet without overlap, 7 + 9 + 8 = 24 frames. The cut at 7 falls between keys of
    // shift and the one at 16 right on a key. Files are named after the first character of the
    // range, giving chunk0, chunk7 and chunk1, so a new range must start with another digit.
    for (const char* range : {"0:7", "7:16", "16:24"}) {
        const fs::path chunk = dir / (std::string("chunk") + range[0] + ".mkv");
        render_ok({clip.string(), "-o", chunk.string(), "--format", "ffv1", "--frames", range,
                   "--preset", (*media / "keys.json").string()},
                  dir.path());
        const auto frames = decoded_frames(chunk);
        joined.insert(joined.end(), frames.begin(), frames.end());
    }
    // Compares the number of frames as well as their bytes.
    EXPECT_TRUE(joined == keyed);

    // An option replaces the preset's keys with one value for the clip.
    render_ok({clip.string(), "-o", (dir / "override.mkv").string(), "--format", "ffv1",
               "--preset", (*media / "keys.json").string(), "--shift", "5", "--frames", "12:13"},
              dir.path());
    // At frame 12 random and noise_type have keys of their own, so those values must still come
    // from the preset while only shift is replaced.
    EffectParams at12 = settings.at(12, 72);
    at12.shift = 5;
    std::vector<std::string> args = {clip.string(), "-o", (dir / "override_plain.mkv").string(),
                                     "--format", "ffv1", "--frames", "12:13"};
    const auto plain = plain_options(at12);
    args.insert(args.end(), plain.begin(), plain.end());
    render_ok(args, dir.path());
    EXPECT_TRUE(decoded_frames(dir / "override.mkv") == decoded_frames(dir / "override_plain.mkv"));
}

// Sends the keys through the service and compares the result with the command line's, then sends
// bad keys for the same upload and checks that they are turned down without starting a job.
TEST_F(KeyedRender, ProcessRendersTheKeysAsTheCommandLineDoesAndRefusesBadOnes) {
    Service service;
    const json upload = service.upload_ok(*media / "clip.mkv", "clip.mkv");
    // The keyed settings sit at the top level of the request, next to upload_id.
    json body = KEYED;
    body["upload_id"] = upload.at("upload_id");
    auto res = service.client()->Post("/process", body.dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const std::string job_id = json::parse(res->body).at("job_id");
    fs::path served;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    // served stays empty until the record says complete. An error status or the three-minute limit
    // ends the test, so the loop cannot run on forever.
    while (served.empty()) {
        const json record = json::parse(service.client()->Get(("/status/" + job_id).c_str())->body);
        if (record.at("status") == "complete") served = record.at("output_path").get<std::string>();
        ASSERT_NE(record.at("status"), "error") << record.dump();
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The same keys through the command line into the same format: the
    // same encoder fed the same frames.
    render_ok({(*media / "clip.mkv").string(), "-o", (dir / "cli.mp4").string(), "--preset",
               (*media / "keys.json").string()},
              dir.path());
    // No format is given on either side, so this compares MP4 files. The encoding is lossy, and
    // the frames match only if both routes feed the encoder the same pictures with the same
    // settings.
    EXPECT_TRUE(decoded_frames(served) == decoded_frames(dir / "cli.mp4"));

    // Bad keys: 400 naming what is wrong, no job, the service still serving.
    const std::vector<std::pair<json, std::string>> bad = {
        {json::parse(R"({"shift": [{"frame": 2, "value": 40}]})"),
         "shift: key at frame 2: 40 is out of range (1 to 10)"},
        {json::parse(R"({"hold": [{"frame": 0}]})"), "hold: key at frame 0: no value"},
        {json::parse(R"({"ca_blur": [{"frame": 1, "value": 1}, {"frame": 1, "value": 2}]})"),
         "ca_blur: two keys at frame 1"},
    };
    for (const auto& [settings, message] : bad) {
        json request = settings;
        request["upload_id"] = upload.at("upload_id");
        auto reply = service.client()->Post("/process", request.dump(), "application/json");
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, 400);
        // The whole message must match here, whereas the command-line tests look for a part of the
        // line.
        EXPECT_EQ(json::parse(reply->body).at("error"), message);
    }
    // Gives a job started by mistake time to create its file before the folder is listed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<std::string> outputs;
    for (const auto& entry : fs::directory_iterator(service.outputs()))
        outputs.push_back(entry.path().filename().string());
    EXPECT_EQ(outputs.size(), 1u) << "only the first job's file";
    EXPECT_EQ(service.client()->Get("/config")->status, 200);
}

// Renders the same pattern at 1080 and 540 lines and compares relative sizes with plain pixel
// sizes worked out by hand.
TEST_F(KeyedRender, SizesFollowThePicture) {
    const fs::path full = dir / "full.mkv", half = dir / "half.mkv";
    make_clip(full, {.width = 1920, .height = 1080, .frames = 2, .pattern = "testsrc2",
                     .codec = "ffv1"});
    make_clip(half, {.width = 960, .height = 540, .frames = 2, .pattern = "testsrc2",
                     .codec = "ffv1"});
    // All are even, so at 540 lines they halve to whole numbers: 6 to 3, 10 to 5, 4 to 2, -2 to -1
    // and 2 to 1. An odd size would bring rounding into the comparison.
    const std::vector<std::string> sizes = {"--shift", "6", "--region", "10", "--ca_red", "4",
                                            "--ca_blue", "-2", "--ca_blur", "2"};
    // Each call needs a name of its own, as all the renders go into the same folder.
    auto render = [&](const fs::path& clip, const std::string& name,
                      std::vector<std::string> options) {
        std::vector<std::string> args = {clip.string(), "-o", (dir / name).string(), "--format",
                                         "ffv1"};
        args.insert(args.end(), options.begin(), options.end());
        render_ok(args, dir.path());
        return decoded_frames(dir / name);
    };
    // Takes its lists by value, so sizes stays unchanged for the later renders.
    auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // At 1080 lines the sizes are as given.
    EXPECT_TRUE(render(full, "full_relative.mkv", with(sizes, {"--relative_sizes", "1"})) ==
                render(full, "full_plain.mkv", sizes));
    // At 540 lines, halved.
    EXPECT_TRUE(render(half, "half_relative.mkv", with(sizes, {"--relative_sizes", "1"})) ==
                render(half, "half_plain.mkv", {"--shift", "3", "--region", "5", "--ca_red", "2",
                                                "--ca_blue", "-1", "--ca_blur", "1"}));
    // Off, the sizes are pixels at any height.
    EXPECT_FALSE(render(half, "half_off.mkv", sizes) == render(half, "half_plain2.mkv",
                                                              {"--shift", "3", "--region", "5",
                                                               "--ca_red", "2", "--ca_blue", "-1",
                                                               "--ca_blur", "1"}));
}

}  // namespace
}  // namespace qm::test
