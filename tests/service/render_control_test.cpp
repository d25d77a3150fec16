// Render jobs over real HTTP: output formats, cancelling, and the service
// shutting down under running jobs.
#include <signal.h>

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

// Runs the real service and drives it over HTTP: upload a clip, start a job, poll its status until
// it ends or reaches a wanted stage, then check the replies against the files on disk. Jobs that
// must be caught midway use a shell script as the encoder, which writes its process number to a
// file and then sleeps. That file lets the tests wait for the stall and later prove that the
// process is gone. The clips are made once and shared; services are started by the tests
// themselves.
constexpr int FRAMES = 24;

// Asks the shell for the encoder's path and cuts the newline at its end. When nothing is found the
// output is empty, find_last_not_of gives npos, and npos + 1 wraps to 0, so the erase still gets a
// valid position.
std::string real_ffmpeg() {
    std::string out = run({"/bin/sh", "-c", "command -v ffmpeg"}).out;
    out.erase(out.find_last_not_of('\n') + 1);
    return out;
}

// The result is empty when no reply came, so callers test it before they read the status.
httplib::Result post(const Service& service, const std::string& path, const json& body) {
    return service.client()->Post(path.c_str(), body.dump(), "application/json");
}

json status_of(const Service& service, const std::string& job_id) {
    return json::parse(service.client()->Get(("/status/" + job_id).c_str())->body);
}

// Polls /status until pred holds for the record; returns it.
template <class Pred>
json wait_until(const Service& service, const std::string& job_id, Pred pred) {
    // The deadline is looked at only after pred has failed, so a record that fits is returned even
    // when it arrives late. A steady clock keeps changes of the system time out of the two
    // minutes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
        json record = status_of(service, job_id);
        if (pred(record)) return record;
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the job never got there: " + record.dump());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Errors and cancellations count as ended too. A failed job therefore ends the wait at once, and
// the caller's check on the status shows what happened.
bool ended(const json& record) { return record["status"] != "processing"; }

std::string start(const Service& service, const std::string& upload_id, const json& extra = {}) {
    json body = {{"upload_id", upload_id}};
    // The default argument {} makes a null json, not an empty object, and update() throws on null.
    if (extra.is_object()) body.update(extra);
    auto res = post(service, "/process", body);
    if (!res || res->status != 200)
        throw std::runtime_error("process failed: " + (res ? res->body : std::string("no reply")));
    return json::parse(res->body).at("job_id");
}

// Returns the path so that the call can stand inside the service's options. The execute bits are
// needed because the service starts the script as a program.
fs::path write_script(const fs::path& path, const std::string& body) {
    write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms(0755));
    return path;
}

class RenderControl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media = new TempDir();
        make_clip(*media / "tone.mp4", {.width = 96, .height = 64, .frames = FRAMES, .audio = true});
        // Long enough that a job which stops taking frames is surely still at it.
        make_clip(*media / "long.mp4", {.width = 96, .height = 64, .frames = 400});
    }
    static void TearDownTestSuite() { delete media; }
    // Static because the suite's set-up and tear-down are static and run once around all its
    // tests. Tests should only read these clips, since the next test uploads the same ones.
    static TempDir* media;
};
TempDir* RenderControl::media = nullptr;

TEST_F(RenderControl, EachFormatIsRenderedNamedAndSentAsItself) {
    Service service;
    const std::string id = service.upload_ok(*media / "tone.mp4", "My Clip.mp4")["upload_id"];
    struct Case {
        const char* format;
        const char* extension;
        const char* content_type;
        const char* codec;
    };
    // MP4 is expected as plain application/octet-stream, while the other formats carry media types
    // of their own.
    const Case cases[] = {
        {"mp4", ".mp4", "application/octet-stream", "h264"},
        {"gif", ".gif", "image/gif", "gif"},
        {"webm", ".webm", "video/webm", "vp9"},
        {"mov", ".mov", "video/quicktime", "prores"},
        {"apng", ".apng", "image/apng", "apng"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        const std::string job_id = start(service, id, {{"format", c.format}});
        const json record = wait_until(service, job_id, ended);
        // On disk the output is named after the job. The upload's name returns only in the
        // download and the saved copy, with the space replaced: "My Clip.mp4" becomes
        // "My-Clip_boiled.gif" for the gif case.
        const fs::path output = service.outputs() / (job_id + "_lineboil" + c.extension);
        // The whole record is compared, so an additional member fails here as well as a wrong one.
        ASSERT_EQ(record, json({{"status", "complete"}, {"progress", 100}, {"message", "Complete!"},
                                {"output_path", output.string()}, {"output_bytes", fs::file_size(output)}}));
        // The codec is read from the file itself, which catches a wrong encoding under the right
        // extension.
        EXPECT_EQ(probe_video(output).video->codec, c.codec);

        auto download = service.client()->Get(("/download/" + job_id).c_str());
        ASSERT_TRUE(download);
        EXPECT_EQ(download->status, 200);
        EXPECT_EQ(download->get_header_value("Content-Type"), c.content_type);
        EXPECT_EQ(download->get_header_value("Content-Disposition"),
                  "attachment; filename=\"My-Clip_boiled" + std::string(c.extension) + "\"");
        EXPECT_EQ(download->body, read_file(output));

        auto saved = service.client()->Post(("/save/" + job_id).c_str());
        ASSERT_TRUE(saved);
        EXPECT_EQ(json::parse(saved->body),
                  json({{"ok", true},
                        {"path", (service.home() / "Downloads" /
                                  ("My-Clip_boiled" + std::string(c.extension))).string()}}));
    }
}

TEST_F(RenderControl, FormatRefusals) {
    Service with_encoder;
    const std::string id = with_encoder.upload_ok(*media / "tone.mp4", "clip.mp4")["upload_id"];
    // "MP4" shows that the name is case-sensitive. The empty string and null show that a format
    // which is present but blank is refused, although leaving the member out is accepted.
    for (const json& format : {json("avi"), json("MP4"), json(""), json(4), json(nullptr)}) {
        SCOPED_TRACE(format.dump());
        auto res = post(with_encoder, "/process", {{"upload_id", id}, {"format", format}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_NE(json::parse(res->body).at("error").get<std::string>().find("Unknown format"),
                  std::string::npos);
    }

    Service without_encoder({.no_ffmpeg = true, .env = {{"PATH", "/nonexistent-bin"}}});
    const std::string plain = without_encoder.upload_ok(*media / "tone.mp4", "clip.mp4")["upload_id"];
    for (const char* format : {"gif", "webm", "mov"}) {
        SCOPED_TRACE(format);
        auto res = post(without_encoder, "/process", {{"upload_id", plain}, {"format", format}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(json::parse(res->body),
                  json({{"error", "The " + std::string(format) + " format needs ffmpeg, which was not found"}}));
    }
    // This has to come before the MP4 job below, which writes to the same folder. The refused
    // requests must not have left even an empty file.
    EXPECT_TRUE(fs::is_empty(without_encoder.outputs()));
    // MP4 is made without an encoder, as the "mp4v" file.
    const std::string job_id = start(without_encoder, plain, {{"format", "mp4"}});
    EXPECT_EQ(wait_until(without_encoder, job_id, ended)["status"], "complete");
}

// An encoder that stops taking frames after a while (a stand-in that
// sleeps), or that never finishes the file, holds a job where it is cancelled.
struct Stall {
    const char* name;
    // Compared as a prefix, so "Frame " fits whatever follows it in the message.
    const char* phase;  // the message the job stands at
    std::string script(const fs::path& pid_file) const {
        // Through exec, sleep takes over the shell's process and keeps its number, so the $$
        // written before it names the process that the tests look for. The 600 seconds outlast the
        // waits in these tests.
        if (std::string(name) == "frames")
            return "echo $$ > '" + pid_file.string() + "'\nexec sleep 600";
        // Calls with rawvideo among their arguments go to the real encoder, so the frames get
        // through; other calls stand still. "$*" joins the arguments for the match, while "$@"
        // passes them on unchanged.
        return "case \"$*\" in *rawvideo*) exec " + real_ffmpeg() + " \"$@\" ;; esac\n"
               "echo $$ > '" + pid_file.string() + "'\nexec sleep 600";
    }
};
const Stall STALLS[] = {{"frames", "Frame "}, {"finishing", "Encoding for web..."}};

TEST_F(RenderControl, CancelStopsTheJobItsEncoderAndRemovesItsFiles) {
    TempDir dir;
    for (const Stall& stall : STALLS) {
        SCOPED_TRACE(stall.name);
        const fs::path pid_file = dir / (std::string(stall.name) + ".pid");
        Service service({.ffmpeg = write_script(dir / (std::string(stall.name) + "-ffmpeg"),
                                                stall.script(pid_file)).string()});
        const std::string id = service.upload_ok(*media / "long.mp4", "long.mp4")["upload_id"];
        const std::string job_id = start(service, id);
        // The shell creates the pid file before echo fills it, so existing is not enough:
        // std::stoi would throw on an empty text further down.
        const json before = wait_until(service, job_id, [&](const json& r) {
            return r["message"].get<std::string>().rfind(stall.phase, 0) == 0 && fs::exists(pid_file) &&
                   !read_file(pid_file).empty();
        });
        // The job stands still: the encoder takes nothing more.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Read after the pause because frames may still go into the pipe's buffer when the wait
        // ends. The cancelled record must keep exactly this progress.
        const json standing = status_of(service, job_id);

        auto res = service.client()->Post(("/cancel/" + job_id).c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        const json cancelled = {{"status", "cancelled"},
                                {"progress", standing["progress"]},
                                {"message", "Cancelled"}};
        EXPECT_EQ(json::parse(res->body), cancelled);
        // By the reply the encoder is gone and nothing of the job is left.
        const pid_t encoder = std::stoi(read_file(pid_file));
        // Signal 0 delivers nothing and only asks whether the process exists. An ended child that
        // nobody has waited for still exists, so the service must also have reaped its encoder.
        EXPECT_NE(::kill(encoder, 0), 0) << "encoder " << encoder << " still runs";
        EXPECT_TRUE(fs::is_empty(service.outputs()));
        // "cancelled" is final.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // A second look after the pause would show a render thread that overwrites the status
        // late.
        EXPECT_EQ(status_of(service, job_id), cancelled);
        auto again = service.client()->Post(("/cancel/" + job_id).c_str());
        EXPECT_EQ(again->status, 409);
        EXPECT_EQ(service.client()->Get(("/download/" + job_id).c_str())->status, 400);
    }
}

TEST_F(RenderControl, CancellingFinishedOrUnknownJobs) {
    Service service;
    const std::string id = service.upload_ok(*media / "tone.mp4", "clip.mp4")["upload_id"];
    const std::string done = start(service, id);
    ASSERT_EQ(wait_until(service, done, ended)["status"], "complete");
    // The request is accepted, as start() throws on anything but 200; the job itself then ends in
    // an error.
    const std::string failed = start(service, id, {{"hold", "0"}});
    ASSERT_EQ(wait_until(service, failed, ended)["status"], "error");
    for (const std::string& job_id : {done, failed}) {
        const json before = status_of(service, job_id);
        auto res = service.client()->Post(("/cancel/" + job_id).c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 409);
        // A refused cancel must leave the record as it was, whether the job succeeded or failed.
        EXPECT_EQ(status_of(service, job_id), before);
    }
    EXPECT_TRUE(fs::exists(service.outputs() / (done + "_lineboil.mp4")));
    auto unknown = service.client()->Post("/cancel/0b9b2e8d-9120-4978-ae50-bc5693595c26");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
    // The wrong method gives 405 although no job "x" was started, where an unknown job gets 404 by
    // POST.
    EXPECT_EQ(service.client()->Get("/cancel/x")->status, 405);
}

// SIGTERM and SIGINT end the service only after its running jobs: no encoder
// outlives it and no partial file stays.
TEST_F(RenderControl, ShutdownCancelsRunningJobsFirst) {
    TempDir dir;
    for (int signal : {SIGTERM, SIGINT}) {
        for (const Stall& stall : STALLS) {
            SCOPED_TRACE(std::string(stall.name) + " signal " + std::to_string(signal));
            const fs::path pid_file = dir / (std::string(stall.name) + ".pid");
            // Both signals share the folder, so a file left from the first round would pass the
            // wait below and name a process that is long gone. Removing a missing file is no
            // error, which covers the first round.
            fs::remove(pid_file);
            Service service({.ffmpeg = write_script(dir / (std::string(stall.name) + "-ffmpeg"),
                                                    stall.script(pid_file)).string()});
            const std::string id = service.upload_ok(*media / "long.mp4", "long.mp4")["upload_id"];
            const std::string job_id = start(service, id);
            wait_until(service, job_id, [&](const json& r) {
                return r["message"].get<std::string>().rfind(stall.phase, 0) == 0 &&
                       fs::exists(pid_file) && !read_file(pid_file).empty();
            });
            // An exit code of 0 is wanted for both signals, well before the sleeping encoder would
            // end by itself.
            EXPECT_EQ(service.end_with(signal, std::chrono::seconds(20)), 0);
            const pid_t encoder = std::stoi(read_file(pid_file));
            EXPECT_NE(::kill(encoder, 0), 0) << "encoder " << encoder << " outlived the service";
            EXPECT_TRUE(fs::is_empty(service.outputs()));
            // Only the jobs' partial files go at shutdown; the uploaded clip must still be there.
            EXPECT_FALSE(fs::is_empty(service.uploads())) << "uploads stay";
        }
    }
}

}  // namespace
}  // namespace qm::test
