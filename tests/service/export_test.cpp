// The export members of /process over real HTTP with real ffmpeg: a range
// with its sound, a smaller size and rate, the output's size in the job's
// record, a target, and the refusals.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/media.h"
#include "tests/support/process.h"
#include "tests/support/service.h"
#include "tests/support/video_probe.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Sends /process requests for one shared upload and checks either the finished file with ffprobe
// or the refusal's text. The suite set-up makes a 40-frame clip with sound, starts the service and
// uploads the clip, in that order, since the tests need the resulting upload_id. process() posts a
// body with that id added, and finished() builds on it, polling the job until it ends. The two
// rendering tests read output_path from the record finished() returns, while the refusals call
// process() directly because they expect a 400 and no job.
class ExportRoute : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media = new TempDir();
        // 40 frames at 25 fps with a tone that outlasts them.
        make_clip(*media / "tone.mp4", {.width = 640, .height = 360, .frames = 40, .audio = true,
                                        .pattern = "testsrc2"});
        service = new Service();
        upload_id = service->upload_ok(*media / "tone.mp4", "tone.mp4").at("upload_id");
    }
    static void TearDownTestSuite() {
        delete service;
        delete media;
    }

    // Takes the body by value, so adding upload_id leaves the caller's JSON as it was; an
    // upload_id already in the body is overwritten.
    static httplib::Result process(json body) {
        body["upload_id"] = upload_id;
        return service->client()->Post("/process", body.dump(), "application/json");
    }

    // Returns the record on any status but "processing", a failed job's included, so callers must
    // check for "complete" themselves. It throws if the request gets no 200 or the job runs past
    // three minutes.
    static json finished(json body) {
        const auto res = process(std::move(body));
        if (!res || res->status != 200) throw std::runtime_error("process failed: " + (res ? res->body : ""));
        const std::string job_id = json::parse(res->body).at("job_id");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        for (;;) {
            json record = json::parse(service->client()->Get(("/status/" + job_id).c_str())->body);
            if (record.at("status") != "processing") return record;
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("job never ended");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    static TempDir* media;
    static Service* service;
    static std::string upload_id;
};
TempDir* ExportRoute::media = nullptr;
Service* ExportRoute::service = nullptr;
std::string ExportRoute::upload_id;

// Durations of the first video and audio streams.
std::pair<double, double> stream_durations(const fs::path& file) {
    const RunResult r = run({ffprobe_program(), "-v", "error", "-show_entries", "stream=codec_type,duration",
                             "-of", "json", file.string()});
    // -1 stays for a kind of stream the file lacks. Anything that is not video counts as audio,
    // and a later stream of a kind replaces an earlier one, so the figures suit files with at most
    // one of each.
    double video = -1, audio = -1;
    const json parsed = json::parse(r.out);
    for (const auto& s : parsed.at("streams")) {
        // ffprobe writes durations as JSON strings, hence stod; at() throws if a stream has none.
        const double d = std::stod(s.at("duration").get<std::string>());
        if (s.at("codec_type").get<std::string>() == "video") video = d;
        else audio = d;
    }
    return {video, audio};
}

TEST_F(ExportRoute, ARangeAtASmallerSizeAndRateWithItsSound) {
    // The end of a range is exclusive: {10, 30} takes frames 10 to 29, which is 0.8 s at 25 fps.
    const json record = finished({{"range", {10, 30}}, {"size", 320}, {"fps", "12"}, {"quality", "standard"}});
    ASSERT_EQ(record.at("status"), "complete") << record.dump();
    const fs::path output = record.at("output_path").get<std::string>();
    EXPECT_EQ(record.at("output_bytes"), fs::file_size(output));
    EXPECT_EQ(record.at("progress"), 100);
    const VideoInfo info = probe_video(output);
    ASSERT_TRUE(info.video && info.audio);
    // 20 frames at 25 fps taken down to 12 fps: ceil(20 * 12 / 25) frames.
    EXPECT_EQ(info.video->frames, 10);
    const auto [video, audio] = stream_durations(output);
    EXPECT_NEAR(video, 10.0 / 12.0, 1e-3);
    // Sound may differ by one output frame, about 0.083 s. The range's own 0.8 s is within that of
    // the video's 0.833 s, but the uncut tone, longer than 1.6 s, is not.
    EXPECT_NEAR(audio, video, 1.0 / 12.0);
    const RunResult size = run({ffprobe_program(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                                "stream=width,height", "-of", "csv=p=0", output.string()});
    EXPECT_EQ(size.out, "320,180\n");
}

TEST_F(ExportRoute, ATargetSetsTheFormatAndItsLimits) {
    // An end of 40 equals the clip's frame count and is accepted. No format is sent, so the target
    // alone has to choose it.
    const json record = finished({{"target", "telegram_sticker"}, {"range", {5, 40}}});
    ASSERT_EQ(record.at("status"), "complete") << record.dump();
    const fs::path output = record.at("output_path").get<std::string>();
    EXPECT_EQ(output.extension(), ".webm");
    EXPECT_LE(fs::file_size(output), 256u * 1024);
    const VideoInfo info = probe_video(output);
    ASSERT_TRUE(info.video);
    EXPECT_EQ(info.video->codec, "vp9");
    EXPECT_FALSE(info.audio);
    EXPECT_EQ(info.video->frames, 35);  // the range is shorter than 3 s
}

TEST_F(ExportRoute, Refusals) {
    // Most bodies have one bad value; the last pairs a listed target with a format it does not
    // make. {40, 50} is well formed, but the clip's last frame is 39.
    const std::pair<json, std::string> cases[] = {
        {{{"quality", "best"}}, "quality: \"best\" is not one of high, standard, small"},
        {{{"size", 600}}, "size: 600 is not one of source, 2160, 1440, 1080, 720, 480, 512, 320"},
        {{{"fps", 60}}, "fps: 60 is not one of source, 30, 25, 24, 15, 12, 10"},
        {{{"range", {12, 4}}}, "range: [12,4] is not [start, end] in frames with 0 <= start < end"},
        {{{"range", {40, 50}}}, "range: frame 40 is past the clip's 40 frames"},
        {{{"target", "tiktok"}}, "target: \"tiktok\" is not one of telegram_sticker, discord_sticker"},
        {{{"target", "discord_sticker"}, {"format", "gif"}},
         "The discord_sticker target makes apng files, not \"gif\""},
    };
    for (const auto& [body, error] : cases) {
        SCOPED_TRACE(body.dump());
        const auto res = process(body);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(json::parse(res->body), json({{"error", error}}));
    }
}

}  // namespace
}  // namespace qm::test
