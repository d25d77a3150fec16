// The records over restarts of the real service on one data folder: renders
// finished, cut short and waiting, uploads, GET /jobs, and databases that are
// damaged or held by another process.
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/media.h"
#include "tests/support/process.h"
#include "tests/support/service.h"
#include "tests/support/wait.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

const std::string INTERRUPTED = "Interrupted: the program ended during the render";

json get_json(const Service& service, const std::string& path) {
    auto res = service.client()->Get(path.c_str());
    if (!res) throw std::runtime_error("no reply to " + path);
    return json::parse(res->body);
}

json status_of(const Service& service, const std::string& job_id) {
    return get_json(service, "/status/" + job_id);
}

template <class Pred>
json wait_status(const Service& service, const std::string& job_id, Pred pred) {
    json record;
    wait_for([&] { return pred(record = status_of(service, job_id)); }, "job " + job_id + " " + record.dump());
    return record;
}

bool ended(const json& record) { return record["status"] != "processing"; }

std::string start(const Service& service, const std::string& upload_id, const json& extra = json::object()) {
    json body = {{"upload_id", upload_id}};
    body.update(extra);
    auto res = service.client()->Post("/process", body.dump(), "application/json");
    if (!res || res->status != 200)
        throw std::runtime_error("process failed: " + (res ? res->body : std::string("no reply")));
    return json::parse(res->body).at("job_id");
}

// The files of the output folder that a job made.
std::vector<fs::path> files_of(const fs::path& folder, const std::string& job_id) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().rfind(job_id, 0) == 0) files.push_back(entry.path());
    return files;
}

std::string real_ffmpeg() {
    std::string out = run({"/bin/sh", "-c", "command -v ffmpeg"}).out;
    out.erase(out.find_last_not_of('\n') + 1);
    return out;
}

// The lines of the service's standard error that mention the records.
std::vector<std::string> record_lines(const Service& service) {
    std::vector<std::string> lines;
    std::string text = service.stderr_text();
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        if (line.find("records database") != std::string::npos) lines.push_back(line);
        at = end + 1;
    }
    return lines;
}

// An encoder that, while stalled, writes a partial output and then stands
// still; otherwise the real one.
struct StallingEncoder {
    explicit StallingEncoder(const TempDir& dir)
        : program(dir / "ffmpeg"), stall_file(dir / "stall"), pid_file(dir / "encoder.pid") {
        write_file(program, "#!/bin/sh\n"
                            "if [ -e '" + stall_file.string() + "' ]; then\n"
                            "  for last; do :; done\n"
                            "  echo partial > \"$last\"\n"
                            "  echo $$ > '" + pid_file.string() + "'\n"
                            "  exec sleep 600\n"
                            "fi\n"
                            "exec " + real_ffmpeg() + " \"$@\"\n");
        fs::permissions(program, fs::perms(0755));
    }
    void stall() const { write_file(stall_file, ""); }
    void go_on() const {
        fs::remove(stall_file);
        fs::remove(pid_file);
    }
    // The stalled encoder's process, once it stands.
    pid_t wait_stalled() const {
        wait_for([&] { return fs::exists(pid_file) && !read_file(pid_file).empty(); }, "the stalled encoder");
        return std::stoi(read_file(pid_file));
    }
    fs::path program, stall_file, pid_file;
};

class Records : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media = new TempDir();
        make_clip(*media / "clip.mp4", {.width = 96, .height = 64, .frames = 12});
    }
    static void TearDownTestSuite() { delete media; }
    static TempDir* media;
};
TempDir* Records::media = nullptr;

// Render, queue two more, kill the service during the second, start it
// again: the first is still there to download, the second was interrupted
// and left nothing, the third renders; the upload previews.
TEST_F(Records, RendersSurviveAKillAndTheLineGoesOn) {
    TempDir data, dir;
    const StallingEncoder encoder(dir);
    const ServiceOptions options{.ffmpeg = encoder.program.string(),
                                 .env = {{"QM_MAX_RENDERS", "1"}},
                                 .data_folder = data.path()};

    std::string upload_id, first, second, third;
    pid_t stalled_encoder = -1;
    {
        Service service(options);
        upload_id = service.upload_ok(*media / "clip.mp4", "My Clip.mp4")["upload_id"];
        first = start(service, upload_id);
        ASSERT_EQ(wait_status(service, first, ended)["status"], "complete");

        encoder.stall();
        second = start(service, upload_id, {{"format", "webm"}});
        third = start(service, upload_id, {{"shift", "3"}});
        stalled_encoder = encoder.wait_stalled();
        EXPECT_EQ(status_of(service, third)["message"], "Queued (1 ahead)");
        ASSERT_FALSE(files_of(service.outputs(), second).empty());
        ASSERT_TRUE(service.end_with(SIGKILL, std::chrono::seconds(20)));
    }
    ::kill(stalled_encoder, SIGKILL);
    encoder.go_on();

    Service service(options);
    // The finished render is there as it was.
    const json done = status_of(service, first);
    EXPECT_EQ(done["status"], "complete");
    auto download = service.client()->Get(("/download/" + first).c_str());
    ASSERT_TRUE(download);
    EXPECT_EQ(download->status, 200);
    EXPECT_EQ(download->get_header_value("Content-Disposition"), "attachment; filename=\"My-Clip_boiled.mp4\"");
    EXPECT_EQ(download->body, read_file(done["output_path"].get<std::string>()));
    auto saved = service.client()->Post(("/save/" + first).c_str());
    EXPECT_EQ(json::parse(saved->body)["ok"], true);

    // The one cut short says so, and nothing of it is left.
    EXPECT_EQ(status_of(service, second),
              json({{"status", "error"}, {"progress", 0}, {"message", INTERRUPTED}}));
    EXPECT_TRUE(files_of(service.outputs(), second).empty());

    // The waiting one runs, with its own settings and format.
    const json third_done = wait_status(service, third, ended);
    EXPECT_EQ(third_done["status"], "complete") << third_done.dump();

    // The list, newest first.
    const json jobs = get_json(service, "/jobs")["jobs"];
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_EQ(jobs[0]["job_id"], third);
    EXPECT_EQ(jobs[1]["job_id"], second);
    EXPECT_EQ(jobs[2]["job_id"], first);
    EXPECT_EQ(jobs[1]["format"], "webm");
    EXPECT_EQ(jobs[1]["message"], INTERRUPTED);
    EXPECT_FALSE(jobs[1].contains("output_bytes"));
    EXPECT_EQ(jobs[2]["source_name"], "My Clip");
    EXPECT_EQ(jobs[2]["status"], "complete");
    EXPECT_EQ(jobs[2]["output_bytes"], fs::file_size(done["output_path"].get<std::string>()));
    for (const char* time : {"created_at", "started_at", "finished_at"})
        EXPECT_TRUE(jobs[2].contains(time)) << time;

    // The upload keeps its identifier.
    auto preview = service.client()->Get(("/preview?upload_id=" + upload_id + "&frame=2").c_str());
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->status, 200);
}

// A clean stop keeps the line too: the waiting render runs after the
// restart, the running one is interrupted.
TEST_F(Records, AStopLeavesWaitingRendersWaiting) {
    TempDir data, dir;
    const StallingEncoder encoder(dir);
    const ServiceOptions options{.ffmpeg = encoder.program.string(),
                                 .env = {{"QM_MAX_RENDERS", "1"}},
                                 .data_folder = data.path()};
    std::string running, waiting, needs_encoder;
    {
        Service service(options);
        const std::string upload_id = service.upload_ok(*media / "clip.mp4", "clip.mp4")["upload_id"];
        encoder.stall();
        running = start(service, upload_id);
        waiting = start(service, upload_id);
        needs_encoder = start(service, upload_id, {{"format", "gif"}});
        encoder.wait_stalled();
        // The service ends its encoder before it ends.
        ASSERT_EQ(service.end_with(SIGTERM, std::chrono::seconds(20)), 0);
    }
    // Started again where no encoder is found.
    Service service({.no_ffmpeg = true, .env = options.env, .data_folder = data.path()});
    EXPECT_TRUE(files_of(service.outputs(), running).empty());
    EXPECT_EQ(status_of(service, running)["message"], INTERRUPTED);
    EXPECT_EQ(wait_status(service, waiting, ended)["status"], "complete");
    EXPECT_EQ(status_of(service, needs_encoder),
              json({{"status", "error"},
                    {"progress", 0},
                    {"message", "Error: The gif format needs ffmpeg, which was not found"}}));
}

// Records whose files went (by hand, or by the retention pass) are dropped at
// start-up; a cancelled render stays listed.
TEST_F(Records, RecordsOfRemovedFilesAreDropped) {
    TempDir data, dir;
    const StallingEncoder encoder(dir);
    std::string kept_upload, gone_upload, gone_job, cancelled;
    {
        Service service({.ffmpeg = encoder.program.string(), .data_folder = data.path()});
        kept_upload = service.upload_ok(*media / "clip.mp4", "a.mp4")["upload_id"];
        gone_upload = service.upload_ok(*media / "clip.mp4", "b.mp4")["upload_id"];
        gone_job = start(service, kept_upload);
        ASSERT_EQ(wait_status(service, gone_job, ended)["status"], "complete");
        encoder.stall();
        cancelled = start(service, kept_upload);
        encoder.wait_stalled();
        ASSERT_EQ(service.client()->Post(("/cancel/" + cancelled).c_str())->status, 200);
        ASSERT_EQ(service.end_with(SIGTERM, std::chrono::seconds(20)), 0);
        fs::remove(service.uploads() / (gone_upload + "_input.mp4"));
        for (const fs::path& file : files_of(service.outputs(), gone_job)) fs::remove(file);
    }
    Service service({.data_folder = data.path()});
    EXPECT_EQ(status_of(service, gone_job)["message"], "Job not found");
    const json jobs = get_json(service, "/jobs")["jobs"];
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["job_id"], cancelled);
    EXPECT_EQ(jobs[0]["status"], "cancelled");
    auto preview = [&](const std::string& id) {
        return service.client()->Get(("/preview?upload_id=" + id).c_str())->status;
    };
    EXPECT_EQ(preview(kept_upload), 200);
    EXPECT_EQ(preview(gone_upload), 404);

    // Nothing of them comes back at the next start either.
    ASSERT_EQ(service.end_with(SIGTERM, std::chrono::seconds(20)), 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((data / "quivermark.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* count = nullptr;
    sqlite3_prepare_v2(db, "SELECT (SELECT count(*) FROM uploads) + (SELECT count(*) FROM jobs)", -1, &count, nullptr);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count, 0), 2);
    sqlite3_finalize(count);
    sqlite3_close(db);
}

// A database that is not one, or is cut short, is moved aside with one line
// on standard error, and a new one serves from then on.
TEST_F(Records, ADamagedDatabaseIsMovedAsideAndANewOneMade) {
    struct Case {
        const char* name;
        bool truncate;  // a real database cut short, else garbage
    };
    for (const Case c : {Case{"garbage", false}, Case{"truncated", true}}) {
        SCOPED_TRACE(c.name);
        TempDir data;
        const fs::path db = data / "quivermark.db";
        if (c.truncate) {
            {
                Service service({.data_folder = data.path()});
                for (int i = 0; i < 40; ++i) service.upload_ok(*media / "clip.mp4", "clip.mp4");
            }
            // Folded into the file (a stopped service leaves its log), then cut.
            sqlite3* handle = nullptr;
            ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
            sqlite3_exec(handle, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
            sqlite3_close(handle);
            fs::remove(db.string() + "-wal");
            ASSERT_GT(fs::file_size(db), 8192u);
            fs::resize_file(db, fs::file_size(db) / 2 + 100);
        } else {
            write_file(db, std::string(5000, 'x'));
        }
        const std::string damaged = read_file(db);

        std::string upload_id;
        {
            Service service({.data_folder = data.path()});
            const std::vector<std::string> lines = record_lines(service);
            ASSERT_EQ(lines.size(), 1u) << service.stderr_text();
            EXPECT_NE(lines[0].find("was damaged: it was moved to " + db.string() + ".damaged-"),
                      std::string::npos)
                << lines[0];
            std::vector<fs::path> aside;
            for (const auto& entry : fs::directory_iterator(data.path()))
                if (const std::string name = entry.path().filename().string();
                    name.rfind("quivermark.db.damaged-", 0) == 0 && !name.ends_with("-wal"))
                    aside.push_back(entry.path());
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(read_file(aside[0]), damaged);
            upload_id = service.upload_ok(*media / "clip.mp4", "clip.mp4")["upload_id"];
        }
        Service service({.data_folder = data.path()});
        EXPECT_TRUE(record_lines(service).empty()) << service.stderr_text();
        EXPECT_EQ(service.client()->Get(("/preview?upload_id=" + upload_id).c_str())->status, 200);
    }
}

// A database another process holds is waited for a while; then the service
// runs with its records in memory and says so.
TEST_F(Records, ADatabaseHeldElsewhereLeavesTheRecordsInMemory) {
    TempDir data;
    const fs::path db = data / "quivermark.db";
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; CREATE TABLE t (x); BEGIN EXCLUSIVE",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    {
        Service service({.data_folder = data.path()});
        const std::vector<std::string> lines = record_lines(service);
        ASSERT_EQ(lines.size(), 1u) << service.stderr_text();
        EXPECT_NE(lines[0].find("another process holds it"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("kept in memory only"), std::string::npos) << lines[0];
        const std::string upload_id = service.upload_ok(*media / "clip.mp4", "clip.mp4")["upload_id"];
        const std::string job = start(service, upload_id);
        EXPECT_EQ(wait_status(service, job, ended)["status"], "complete");
        EXPECT_EQ(get_json(service, "/jobs")["jobs"].size(), 1u);
    }
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    // Nothing of that run was written over the other process's database.
    {
        Service service({.data_folder = data.path()});
        EXPECT_TRUE(record_lines(service).empty()) << service.stderr_text();
        EXPECT_TRUE(get_json(service, "/jobs")["jobs"].empty());
    }

    // Held for a moment only: the service waits and uses it.
    ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE", nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::jthread release([holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(holder);
    });
    Service service({.data_folder = data.path()});
    EXPECT_TRUE(record_lines(service).empty()) << service.stderr_text();
    const std::string upload_id = service.upload_ok(*media / "clip.mp4", "clip.mp4")["upload_id"];
    release.join();
    ASSERT_EQ(service.end_with(SIGTERM, std::chrono::seconds(20)), 0);
    Service again({.data_folder = data.path()});
    EXPECT_EQ(again.client()->Get(("/preview?upload_id=" + upload_id).c_str())->status, 200);
}

}  // namespace
}  // namespace qm::test
