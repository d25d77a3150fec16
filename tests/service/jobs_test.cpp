// POST /process and GET /status over real HTTP, with real ffmpeg and with
// stand-in encoders; plus the route called in-process where the registries
// themselves must be looked at.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "effects/settings.h"
#include "service/routes.h"
#include "service/state.h"
#include "system/ids.h"
#include "tests/support/media.h"
#include "tests/support/process.h"
#include "tests/support/service.h"
#include "tests/support/video_probe.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

httplib::Result post_json(const Service& service, const std::string& path, const std::string& body,
                          const std::string& type = "application/json") {
    return service.client()->Post(path.c_str(), body, type.c_str());
}

// Polls /status until the job leaves "processing".
json wait_for_job(const Service& service, const std::string& job_id) {
    auto cli = service.client();
    // Checked after the reply has been looked at, so a job that has ended is returned even if the
    // time is up.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    for (;;) {
        auto res = cli->Get(("/status/" + job_id).c_str());
        // Throws because gtest's ASSERT macros return without a value and cannot be used in a
        // function that returns one.
        if (!res) throw std::runtime_error("no reply from /status");
        json record = json::parse(res->body);
        // A reply without a status also ends the polling: operator[] yields null for the missing
        // key, which differs from "processing". The caller's comparison then fails.
        if (record["status"] != "processing") return record;
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("job never ended");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Every setting as the freshly loaded page sends it: the default as text.
json page_settings(const std::string& upload_id) {
    json body = {{"upload_id", upload_id}};
    // Runs over the program's own table of settings, so a setting added there is sent here without
    // a change to the test.
    for (const Setting& setting : settings()) body[setting.name] = value_text(setting, EffectParams{});
    return body;
}

std::string start_job(const Service& service, const json& body) {
    auto res = post_json(service, "/process", body.dump());
    // The explicit std::string gives both branches of the conditional one type, and the reply's
    // body is read only if there was a reply.
    if (!res || res->status != 200)
        throw std::runtime_error("process failed: " + (res ? res->body : std::string("no reply")));
    return json::parse(res->body).at("job_id").get<std::string>();
}

// Length of the source clips and also the frame count expected of the outputs: a job must neither
// drop nor add a frame.
constexpr int CLIP_FRAMES = 24;

class Jobs : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media = new TempDir();
        make_clip(*media / "tone.mp4", {.width = 96, .height = 64, .frames = CLIP_FRAMES, .audio = true});
        make_clip(*media / "silent.mp4", {.width = 96, .height = 64, .frames = CLIP_FRAMES});
        write_file(*media / "notes.txt", "not a video at all\n");
        service = new Service();
    }
    static void TearDownTestSuite() {
        delete service;
        delete media;
    }
    // The file on disk and the name given to the service are separate, so a text file can be sent
    // as notes.mp4. Each call makes a new upload with its own id.
    static std::string upload(const std::string& file, const std::string& name) {
        return service->upload_ok(*media / file, name)["upload_id"];
    }

    static TempDir* media;
    static Service* service;
};
TempDir* Jobs::media = nullptr;
Service* Jobs::service = nullptr;

// Requests that /process turns down before a job starts. A real upload id is used where the fault
// lies elsewhere, so that the status can't come from an unknown video.
TEST_F(Jobs, ProcessRefusals) {
    const std::string id = upload("silent.mp4", "clip.mp4");
    struct Case {
        const char* name;
        std::string type;
        std::string body;
        int status;
        std::optional<json> reply;  // JSON replies; others are the HTML error page
    };
    const json video_not_found = {{"error", "Video not found"}};
    // The order of the checks shows in the third case: hold as the text 2.5 gives 500 with a known
    // upload, but with the unknown id "nope" the answer is 404, so the upload is looked up first.
    // A missing or non-text upload_id counts as unknown too.
    const Case cases[] = {
        {"plain text", "text/plain", json{{"upload_id", id}}.dump(), 415, std::nullopt},
        {"truncated JSON", "application/json", "{\"upload_id\": \"" + id + "\"", 400, std::nullopt},
        {"unknown upload before bad settings", "application/json",
         json{{"upload_id", "nope"}, {"hold", "2.5"}}.dump(), 404, video_not_found},
        {"no upload_id", "application/json", json{{"hold", "x"}}.dump(), 404, video_not_found},
        {"upload_id not a text", "application/json", json{{"upload_id", 5}}.dump(), 404, video_not_found},
        {"a JSON list", "application/json", "[1, 2]", 500, std::nullopt},
        {"a JSON text", "application/json", "\"" + id + "\"", 500, std::nullopt},
        {"hold as the text 2.5", "application/json", json{{"upload_id", id}, {"hold", "2.5"}}.dump(),
         500, std::nullopt},
        {"hold null", "application/json", json{{"upload_id", id}, {"hold", nullptr}}.dump(), 500,
         std::nullopt},
        {"a key sent alone, not in a list", "application/json",
         json{{"upload_id", id}, {"shift", {{"frame", 0}, {"value", 3}}}}.dump(), 400,
         json{{"error", "shift: keys must be a list of objects with a frame, a value and an ease"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = post_json(*service, "/process", c.body, c.type);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        if (c.reply) {
            EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
            EXPECT_EQ(json::parse(res->body), *c.reply);
        } else {
            EXPECT_NE(res->get_header_value("Content-Type").find("text/html"), std::string::npos);
        }
    }
}

TEST_F(Jobs, StatusOfAnUnknownJob) {
    // One id is plainly not a job id, the other has the form of a real one; both must get the same
    // record. The status code is 200, so a client has to read the status field to see the error.
    for (const std::string id : {"no-such-job", "0b9b2e8d-9120-4978-ae50-bc5693595c26"}) {
        auto res = service->client()->Get(("/status/" + id).c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(json::parse(res->body),
                  json({{"status", "error"}, {"message", "Job not found"}, {"progress", 0}}));
    }
}

TEST_F(Jobs, RendersH264WithTheSourceAudioAndTheIndexFirst) {
    struct Case {
        const char* file;
        bool audio;
    };
    // The two clips differ only in the sound track, so the output must have audio exactly when the
    // source has it.
    for (const Case c : {Case{"tone.mp4", true}, Case{"silent.mp4", false}}) {
        SCOPED_TRACE(c.file);
        const std::string job_id = start_job(*service, page_settings(upload(c.file, "clip.mp4")));
        // The job is there from the first poll on.
        auto first = json::parse(service->client()->Get(("/status/" + job_id).c_str())->body);
        // Asked right after /process has answered: the job must be registered before its id is
        // given out, or a quick page would be told that the job does not exist.
        EXPECT_NE(first["message"], "Job not found");

        json record = wait_for_job(*service, job_id);
        const fs::path output = service->outputs() / (job_id + "_lineboil.mp4");
        // Compares the whole record, so a missing or additional key fails as well. The size is
        // read from the disk after the job has ended and must match the recorded one.
        EXPECT_EQ(record, json({{"status", "complete"},
                                {"progress", 100},
                                {"message", "Complete!"},
                                {"output_path", output.string()},
                                {"output_bytes", fs::file_size(output)}}));
        // No file with the _final name may stay behind in the output folder beside the finished
        // one.
        EXPECT_FALSE(fs::exists(service->outputs() / (job_id + "_lineboil_final.mp4")));

        VideoInfo info = probe_video(output);
        ASSERT_TRUE(info.video);
        EXPECT_EQ(info.video->codec, "h264");
        EXPECT_EQ(info.video->pix_fmt, "yuv420p");
        EXPECT_EQ(info.video->frames, CLIP_FRAMES);
        EXPECT_EQ(info.audio.has_value(), c.audio);
        if (info.audio) {
            EXPECT_EQ(info.audio->codec, "aac");
        }

        // An MP4 is a row of boxes: moov holds the index, mdat the media. With moov first, a
        // player can start before it has the whole file.
        auto boxes = top_level_boxes(output);
        auto moov = std::find(boxes.begin(), boxes.end(), "moov");
        auto mdat = std::find(boxes.begin(), boxes.end(), "mdat");
        // Both must be found before their positions are compared: a missing mdat would be end(),
        // and moov would count as lying before it.
        ASSERT_NE(moov, boxes.end());
        ASSERT_NE(mdat, boxes.end());
        EXPECT_LT(moov, mdat) << "the index must precede the media data";
    }
}

TEST_F(Jobs, NumbersAreAcceptedForIntegerSettings) {
    json body = page_settings(upload("silent.mp4", "clip.mp4"));
    // As a JSON number a fraction is taken, while the text "2.5" is refused with 500. Both values
    // replace the texts that page_settings put in.
    body["hold"] = 2.7;
    body["shift"] = 3;
    const std::string job_id = start_job(*service, body);
    EXPECT_EQ(wait_for_job(*service, job_id)["status"], "complete");
}

TEST_F(Jobs, FailedJobsRecordWhatWentWrong) {
    {
        SCOPED_TRACE("not a video");
        // Upload and /process both accept the text file, since start_job throws on anything but
        // 200. That it is no video comes out only in the job's record.
        const std::string job_id = start_job(*service, page_settings(upload("notes.txt", "notes.mp4")));
        EXPECT_EQ(wait_for_job(*service, job_id),
                  json({{"status", "error"}, {"progress", 0}, {"message", "Cannot open video"}}));
        EXPECT_FALSE(fs::exists(service->outputs() / (job_id + "_lineboil.mp4")));
    }
    {
        SCOPED_TRACE("hold 0");
        json body = page_settings(upload("silent.mp4", "clip.mp4"));
        // Unlike "2.5", the text "0" gets past /process and a job id is returned; the job itself
        // then fails.
        body["hold"] = "0";
        json record = wait_for_job(*service, start_job(*service, body));
        EXPECT_EQ(record["status"], "error");
        EXPECT_EQ(record["progress"], 0);
        // Only the prefix is fixed, the rest of the message is left open.
        EXPECT_EQ(record["message"].get<std::string>().rfind("Error: ", 0), 0u) << record;
        EXPECT_FALSE(record.contains("output_path"));
    }
}

// The encoder's outcomes through whole jobs, with scripts standing in for it.
TEST(JobsEncoder, OutcomesWithStandInEncoders) {
    TempDir dir;
    make_clip(dir / "tone.mp4", {.width = 96, .height = 64, .frames = CLIP_FRAMES, .audio = true});
    std::string real_ffmpeg = run({"/bin/sh", "-c", "command -v ffmpeg"}).out;
    // Cuts the newline that the shell prints: in "/usr/bin/ffmpeg\n" the last other character is
    // at 14, so erasing starts at 15. For empty output npos + 1 wraps to 0, the string stays empty
    // and the next line stops the test.
    real_ffmpeg.erase(real_ffmpeg.find_last_not_of('\n') + 1);
    ASSERT_FALSE(real_ffmpeg.empty());

    // Writes a shell script into the folder and returns its path. The permissions decide whether
    // it can be run: 0755 can be executed, 0644 cannot.
    auto script = [&](const std::string& name, const std::string& body, fs::perms perms) {
        fs::path path = dir / name;
        write_file(path, "#!/bin/sh\n" + body + "\n");
        fs::permissions(path, perms);
        return path.string();
    };
    struct Case {
        const char* name;
        ServiceOptions options;
        const char* status;
        const char* codec;  // of the file at the output path
        bool audio;
    };
    const std::string path_without_ffmpeg = "/nonexistent-bin";
    // The second script tells the encoder runs apart by their arguments: rawvideo marks the
    // streamed encode, exactly 25 arguments the first run of the final one. If that command line
    // gains or loses an argument, the number must follow. An encoder that runs and fails still
    // gives a complete job with an mpeg4 file, one that cannot be executed gives an error, and in
    // both cases the file has no sound.
    const Case cases[] = {
        {"one encode with the audio added",
         {.ffmpeg = script("wrapper", "exec " + real_ffmpeg + " \"$@\"", fs::perms(0755))},
         "complete", "h264", true},
        {"the streamed encode dies; of the final encode the first run fails, the second runs",
         {.ffmpeg = script("second-only",
                           "case \"$*\" in *rawvideo*) exit 1 ;; esac\n"
                           "[ $# -eq 25 ] && exit 1\nexec " + real_ffmpeg + " -nostdin \"$@\"",
                           fs::perms(0755))},
         "complete", "h264", false},
        {"both runs fail", {.ffmpeg = script("failing", "exit 1", fs::perms(0755))}, "complete",
         "mpeg4", false},
        {"encoder cannot be executed", {.ffmpeg = script("plain-file", "exit 0", fs::perms(0644))},
         "error", "mpeg4", false},
        {"no encoder anywhere", {.no_ffmpeg = true, .env = {{"PATH", path_without_ffmpeg}}}, "complete",
         "mpeg4", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The encoder is part of the service's options, so each case needs a service of its own;
        // it is gone before the next one starts.
        Service service(c.options);
        const std::string id = service.upload_ok(dir / "tone.mp4", "tone.mp4")["upload_id"];
        const std::string job_id = start_job(service, page_settings(id));
        json record = wait_for_job(service, job_id);
        EXPECT_EQ(record["status"], c.status) << record;
        if (std::string(c.status) == "error") {
            EXPECT_EQ(record["message"].get<std::string>().rfind("Error: ", 0), 0u) << record;
        }

        // Checked for the error case as well: there too a playable file with its 24 frames must
        // lie at the output path.
        VideoInfo info = probe_video(service.outputs() / (job_id + "_lineboil.mp4"));
        ASSERT_TRUE(info.video);
        EXPECT_EQ(info.video->codec, c.codec);
        EXPECT_EQ(info.video->frames, CLIP_FRAMES);
        EXPECT_EQ(info.audio.has_value(), c.audio);
    }
}

// The route itself, to see what it leaves in the registries.
class ProcessRoute : public ::testing::Test {
protected:
    // Builds the state without a server and puts the upload record in by hand, so no upload route
    // takes part. The record's 4 frames and 64 by 48 pixels must agree with the clip made just
    // above it.
    void SetUp() override {
        ServiceConfig config;
        config.output_folder = dir / "outputs";
        config.upload_folder = dir / "uploads";
        config.ffmpeg_path = "/nonexistent/ffmpeg";
        fs::create_directories(config.output_folder);
        state = std::make_shared<ServiceState>(config);
        make_clip(dir / "clip.mp4", {.width = 64, .height = 48, .frames = 4, .codec = "mpeg4"});
        upload_id = new_uuid();
        state->uploaded_videos.put(upload_id, UploadRecord{(dir / "clip.mp4").string(), 4, 64, 48,
                                                           "My Clip (final)"});
    }
    // Makes the request as the route would receive it. The content type matters, since /process
    // answers 415 to plain text.
    static httplib::Request json_request(const json& body) {
        httplib::Request req;
        req.method = "POST";
        req.path = "/process";
        req.body = body.dump();
        req.headers.emplace("Content-Type", "application/json");
        return req;
    }

    // Declared before the state, so it is destroyed after it.
    TempDir dir;
    std::shared_ptr<ServiceState> state;
    std::string upload_id;
};

TEST_F(ProcessRoute, RefusedRequestsStoreNothing) {
    // A number that does not parse, in two different settings, and a body that is a list. Called
    // directly, the route lets the exception through; over HTTP such requests end as 500.
    for (const json& body : {json{{"upload_id", upload_id}, {"hold", "2.5"}},
                             json{{"upload_id", upload_id}, {"noise_random", "x"}}, json::array()}) {
        httplib::Response res;
        EXPECT_THROW(routes::process(*state, json_request(body), res), ParamError) << body;
    }
    httplib::Response res;
    // An unknown upload is no exception: the route writes the 404 into the response and returns.
    routes::process(*state, json_request({{"upload_id", "unknown"}}), res);
    EXPECT_EQ(res.status, 404);
    // Checked after all four refusals, so a job registered too early by one of them would still be
    // counted here.
    EXPECT_EQ(state->processing_status.size(), 0u);
    EXPECT_EQ(state->job_save_names.size(), 0u);
    EXPECT_TRUE(fs::is_empty(state->config.output_folder));
}

TEST_F(ProcessRoute, AcceptedRequestRegistersTheJobAndItsSaveName) {
    httplib::Response res;
    routes::process(*state, json_request({{"upload_id", upload_id}}), res);
    ASSERT_EQ(res.status, 200);
    const std::string job_id = json::parse(res.body).at("job_id");
    // A UUID as text: 32 hex digits and 4 hyphens.
    EXPECT_EQ(job_id.size(), 36u);
    // Derived from the upload's name: in "My Clip (final)" the space becomes a hyphen, the space
    // and bracket together become one, and the closing bracket goes.
    EXPECT_EQ(state->job_save_names.get(job_id), "My-Clip-final_boiled.mp4");
    ASSERT_TRUE(state->processing_status.get(job_id));

    // Let the job finish before the folders go.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // The job goes on after the route has returned. The loop also ends at the deadline, so the
    // status still has to be checked below.
    while (state->processing_status.get(job_id)->status == JobState::processing &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // One copy for both checks, so they look at the same moment of the job.
    JobStatus done = *state->processing_status.get(job_id);
    // Complete although the configured ffmpeg path leads to no file.
    EXPECT_EQ(done.status, JobState::complete);
    EXPECT_EQ(done.output_path, (state->config.output_folder / (job_id + "_lineboil.mp4")).string());
}

}  // namespace
}  // namespace qm::test
