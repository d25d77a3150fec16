// Handing out finished renders: /download, /save and /reveal over real HTTP,
// and the file helpers underneath them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/delivery.h"
#include "service/http.h"
#include "service/state.h"
#include "system/ids.h"
#include "tests/support/media.h"
#include "tests/support/process.h"
#include "tests/support/raw_http.h"
#include "tests/support/service.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Renders small clips through a real service and checks how finished output leaves it: as a
// download with attachment headers and byte ranges, as a copy in the home's Downloads folder, and
// as a path handed to the file manager. A job starts with an upload and a /process request, and
// /status must be polled to its end before its output can be relied on. The Delivery tests share
// one service and its finished jobs, so what one test does to the home folder or an output is
// still there for the next. The last tests call the header builder and finished_job directly,
// without HTTP.
json wait_for_job(const Service& service, const std::string& job_id,
                  const std::string& until_message = "") {
    auto cli = service.client();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    for (;;) {
        json record = json::parse(cli->Get(("/status/" + job_id).c_str())->body);
        // Without a message, any status other than "processing" ends the wait, an error included,
        // so callers that need success must check the status themselves. With a message, only an
        // exact match ends it: a job that passes through that message between two polls is waited
        // for until the deadline.
        if (until_message.empty() ? record["status"] != "processing" : record["message"] == until_message)
            return record;
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("job never got there");
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

// Sends only the upload id, so the render uses the default settings, and returns while the job may
// still be running. The name passed here, not the file's own, shapes the name the render is handed
// out under: "clip.mp4" comes back as "clip_boiled.mp4".
std::string start_job(const Service& service, const fs::path& file, const std::string& name) {
    const std::string upload_id = service.upload_ok(file, name)["upload_id"];
    auto res = service.client()->Post("/process", json{{"upload_id", upload_id}}.dump(), "application/json");
    if (!res || res->status != 200) throw std::runtime_error("process failed");
    return json::parse(res->body)["job_id"];
}

// Returns the raw result, so callers must test it for a missing reply before they read the status
// or body.
httplib::Result post_empty(const Service& service, const std::string& path) {
    return service.client()->Post(path.c_str(), "", "application/json");
}

// The shared jobs are rendered once for the whole suite, so a test must leave their outputs in
// place; one that needs to destroy an output starts a job of its own.
class Delivery : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media = new TempDir();
        make_clip(*media / "clip.mp4", {.width = 64, .height = 48, .frames = 8});
        write_file(*media / "notes.txt", "not a video\n");
        service = new Service();
        job = start_job(*service, *media / "clip.mp4", "clip.mp4");
        // The name is UTF-8 with one accented letter, a space and two Chinese characters, which
        // exercises both forms of the download header. Only the name says .mov; the bytes are
        // those of the MP4 clip.
        unicode_job = start_job(*service, *media / "clip.mp4", "Vid\xC3\xA9o \xE8\xA7\x86\xE9\xA2\x91.mov");
        // The upload of this text file is accepted and only the job fails, which gives the tests a
        // job that has ended without an output.
        failed_job = start_job(*service, *media / "notes.txt", "notes.mp4");
        // Waiting here lets the tests use the outputs without polling. The final records are
        // dropped, so a render that failed unexpectedly shows up only in the tests that use it.
        for (const auto& id : {job, unicode_job, failed_job}) wait_for_job(*service, id);
    }
    static void TearDownTestSuite() {
        delete service;
        delete media;
    }
    // On disk an output is named by job id with "_lineboil"; the "_boiled" names appear only when
    // it is handed out.
    static fs::path output_of(const std::string& id) { return service->outputs() / (id + "_lineboil.mp4"); }
    static fs::path downloads() { return service->home() / "Downloads"; }
    // Expects JSON for refusals as well as successes. A wrong status is recorded but the body is
    // still parsed, so the caller's own comparison also runs.
    static json save(const std::string& id, int expected_status) {
        auto res = post_empty(*service, "/save/" + id);
        if (!res) throw std::runtime_error("no reply from /save");
        EXPECT_EQ(res->status, expected_status) << res->body;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        return json::parse(res->body);
    }

    static TempDir* media;
    static Service* service;
    static std::string job, unicode_job, failed_job;
};
TempDir* Delivery::media = nullptr;
Service* Delivery::service = nullptr;
std::string Delivery::job, Delivery::unicode_job, Delivery::failed_job;

TEST_F(Delivery, DownloadSendsTheFileAsAnAttachment) {
    struct Case {
        std::string id;
        std::string disposition;
    };
    // In the second fallback name the accented letter becomes one underscore though it is two
    // bytes, the space is already a hyphen, and the two Chinese characters give two underscores,
    // followed by the one that begins "_boiled".
    const Case cases[] = {
        {job, "attachment; filename=\"clip_boiled.mp4\""},
        {unicode_job,
         "attachment; filename=\"Vid_o-___boiled.mp4\"; "
         "filename*=UTF-8''Vid%C3%A9o-%E8%A7%86%E9%A2%91_boiled.mp4"},
    };
    for (const auto& c : cases) {
        // Read raw: the client library would decode the header's escapes.
        RawReply res = raw_request(service->port(), "GET /download/" + c.id + " HTTP/1.1\r\nHost: 127.0.0.1",
                                   0, [](const auto&) {});
        EXPECT_EQ(res.status, 200);
        // Ends the last header with a line break too, so that the searches below can demand a
        // whole line wherever the header stands.
        res.headers += "\r\n";
        EXPECT_NE(res.headers.find("\r\nContent-Type: application/octet-stream\r\n"), std::string::npos)
            << res.headers;
        EXPECT_NE(res.headers.find("\r\nContent-Disposition: " + c.disposition + "\r\n"), std::string::npos)
            << res.headers;
        EXPECT_EQ(res.body, read_file(output_of(c.id)));
        // Two empty files would pass the comparison above. The size also makes sure that the
        // ranges below, which start at 10 and 100, lie inside the file.
        EXPECT_GT(res.body.size(), 1000u);
    }
    // Parts of the file, as a player seeking in it asks.
    const std::string content = read_file(output_of(job));
    struct Range {
        std::string header;
        int status;
        std::string body;
    };
    // Both ends of a range are inclusive, so 10-109 is 100 bytes. A bare "-20" means the last 20
    // bytes, an end past the file is cut to its last byte, and a start past it gives 416 with the
    // real size in Content-Range.
    const Range ranges[] = {
        {"bytes=10-109", 206, content.substr(10, 100)},
        {"bytes=-20", 206, content.substr(content.size() - 20)},
        {"bytes=100-999999999", 206, content.substr(100)},
        {"bytes=999999999-", 416, ""},
    };
    for (const auto& r : ranges) {
        SCOPED_TRACE(r.header);
        auto part = service->client()->Get(("/download/" + job).c_str(), {{"Range", r.header}});
        ASSERT_TRUE(part);
        EXPECT_EQ(part->status, r.status);
        if (r.status == 206) {
            EXPECT_EQ(part->body, r.body);
        } else {
            EXPECT_EQ(part->get_header_value("Content-Range"), "bytes */" + std::to_string(content.size()));
        }
    }
}

TEST_F(Delivery, DownloadFailuresAreBareText) {
    struct Case {
        std::string id;
        int status;
        const char* body;
    };
    // A failed job gets the same refusal as one still running: only a complete job can be
    // downloaded.
    const Case cases[] = {
        {"no-such-job", 404, "Job not found"},
        {failed_job, 400, "Processing not complete"},
    };
    for (const auto& c : cases) {
        auto res = service->client()->Get(("/download/" + c.id).c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->body, c.body);
    }
}

TEST_F(Delivery, MissingOutputIsReportedByDownloadAndSave) {
    const std::string id = start_job(*service, *media / "clip.mp4", "gone.mp4");
    // Completion is asserted first, so the refusals below can only come from the file's absence
    // and not from the job's status.
    ASSERT_EQ(wait_for_job(*service, id)["status"], "complete");
    fs::remove(output_of(id));
    auto res = service->client()->Get(("/download/" + id).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, "Output file is missing");
    EXPECT_EQ(save(id, 400), json({{"ok", false}, {"error", "Output file is missing"}}));
}

TEST_F(Delivery, SavesTakeTheNextFreeNameAndKeepModeAndTimes) {
    // Starts from no folder at all, because names left by another test would shift the numbering
    // expected below.
    fs::remove_all(downloads());
    const fs::path output = output_of(job);
    // Differs from the 0644 that a new file gets under the usual umask, so a copy that did not
    // carry the mode over would show.
    fs::permissions(output, fs::perms(0640));
    // Access time first, then modification time, as utimensat takes them. They are a day apart, so
    // swapping them would show, and the uneven nanoseconds reveal a copy that rounds to seconds or
    // microseconds.
    const struct timespec times[2] = {{981158400, 123456789}, {981244800, 987654321}};

    const char* names[] = {"clip_boiled.mp4", "clip_boiled-2.mp4", "clip_boiled-3.mp4"};
    for (const char* name : names) {
        // Each copy reads the output, which may move its access time.
        ASSERT_EQ(::utimensat(AT_FDCWD, output.c_str(), times, 0), 0);
        json reply = save(job, 200);
        const fs::path copy = downloads() / name;
        EXPECT_EQ(reply, json({{"ok", true}, {"path", copy.string()}}));
        struct stat info {};
        ASSERT_EQ(::stat(copy.c_str(), &info), 0);  // before reading it moves the access time
        EXPECT_EQ(read_file(copy), read_file(output));
        // The mask drops the file type bits that st_mode also holds.
        EXPECT_EQ(info.st_mode & 07777, 0640u);
        EXPECT_EQ(info.st_atim.tv_sec, times[0].tv_sec);
        EXPECT_EQ(info.st_atim.tv_nsec, times[0].tv_nsec);
        EXPECT_EQ(info.st_mtim.tv_sec, times[1].tv_sec);
        EXPECT_EQ(info.st_mtim.tv_nsec, times[1].tv_nsec);
    }
    // Saving copies the output and does not move it, so the same job can be saved again.
    EXPECT_TRUE(fs::exists(output));
}

TEST_F(Delivery, ParallelSavesNeverShareAName) {
    fs::remove_all(downloads());
    fs::create_directories(downloads());
    constexpr int saves = 8;
    std::vector<std::string> paths;
    std::mutex mutex;
    std::vector<std::thread> threads;
    for (int i = 0; i < saves; ++i)
        threads.emplace_back([&] {
            auto res = post_empty(*service, "/save/" + job);
            // Taken only after the reply has arrived, so the requests themselves can overlap; the
            // lock guards nothing but the list.
            std::lock_guard lock(mutex);
            paths.push_back(res && res->status == 200 ? json::parse(res->body)["path"].get<std::string>()
                                                      : std::string("failed"));
        });
    for (auto& t : threads) t.join();

    std::set<std::string> expected = {(downloads() / "clip_boiled.mp4").string()};
    for (int n = 2; n <= saves; ++n)
        expected.insert((downloads() / ("clip_boiled-" + std::to_string(n) + ".mp4")).string());
    // Eight saves must yield the plain name and -2 to -8. If two shared a name, the set would be
    // one short, and a failed request would add "failed", which is not expected.
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()), expected);
    const std::string content = read_file(output_of(job));
    // Distinct names in the replies are not enough: each file must also hold the complete render,
    // untouched by the other saves.
    for (const auto& path : expected) EXPECT_EQ(read_file(path), content) << path;
}

TEST_F(Delivery, SaveCreatesTheDownloadsFolder) {
    // Removes the home folder itself, so the save has to create both it and Downloads.
    fs::remove_all(service->home());
    json reply = save(job, 200);
    EXPECT_EQ(reply["path"], (downloads() / "clip_boiled.mp4").string());
    EXPECT_TRUE(fs::is_regular_file(downloads() / "clip_boiled.mp4"));
}

TEST_F(Delivery, SaveFailures) {
    EXPECT_EQ(save("no-such-job", 400), json({{"ok", false}, {"error", "Job not found"}}));
    EXPECT_EQ(save(failed_job, 400), json({{"ok", false}, {"error", "Processing not complete"}}));

    // A file where the folder should be: the system's own description, 500.
    fs::remove_all(downloads());
    // The home folder must exist before a file can be written in it, also when this test runs
    // alone.
    fs::create_directories(service->home());
    write_file(downloads(), "in the way");
    json reply = save(job, 500);
    EXPECT_EQ(reply["ok"], false);
    // The wording belongs to the system, so only its presence is checked.
    EXPECT_FALSE(reply["error"].get<std::string>().empty());
    EXPECT_FALSE(reply.contains("path"));
    fs::remove(downloads());
}

// A job held at "Encoding for web..." by an encoder that waits for a signal.
TEST(DeliveryWhileRunning, NothingIsHandedOutBeforeCompletion) {
    TempDir dir;
    make_clip(dir / "clip.mp4", {.width = 64, .height = 48, .frames = 4});
    const fs::path gate = dir / "gate", encoder = dir / "ffmpeg";
    // It also ends when the test's folder goes, should the test stop early.
    write_file(encoder, "#!/bin/sh\nwhile [ ! -e '" + gate.string() + "' ] && [ -d '" + dir.path().string() +
                            "' ]; do sleep 0.02; done\nexit 1\n");
    // The service runs this script as its encoder, so it must be executable.
    fs::permissions(encoder, fs::perms(0755));
    Service service({.ffmpeg = encoder.string()});

    const std::string id = start_job(service, dir / "clip.mp4", "clip.mp4");
    // Once this message shows, the job is held in the script until the gate file appears, so the
    // refusals below do not race with its completion.
    wait_for_job(service, id, "Encoding for web...");
    auto res = service.client()->Get(("/download/" + id).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, "Processing not complete");
    res = post_empty(service, "/save/" + id);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(json::parse(res->body), json({{"ok", false}, {"error", "Processing not complete"}}));

    write_file(gate, "");
    // The script exits with 1 once the gate opens, yet the job is expected to complete and its
    // output to be downloadable: a failed web encode does not fail the render.
    EXPECT_EQ(wait_for_job(service, id)["status"], "complete");
    res = service.client()->Get(("/download/" + id).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

TEST(Reveal, NotAvailableOutsideTheDesktop) {
    Service service;
    // The path exists, so the refusal comes from the service not running as a desktop and not from
    // the path.
    auto res = service.client()->Post("/reveal", json{{"path", service.root().string()}}.dump(),
                                      "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(json::parse(res->body), json({{"ok", false}, {"error", "not available"}}));
}

TEST(Reveal, DesktopAnswers) {
    // No session bus and no display: the file manager cannot be reached, and
    // the request must still come back promptly.
    Service service({.desktop = true,
                     .env = {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", ""}, {"DISPLAY", ""}}});
    write_file(service.root() / "file.txt", "x");
    const json missing = {{"ok", false}, {"error", "file missing"}};
    const json ok = {{"ok", true}};
    struct Case {
        const char* name;
        std::string type;
        std::string body;
        int status;
        std::optional<json> reply;
    };
    // A wrong content type gives 415 even with a valid path, and broken JSON gives 400 as an HTML
    // page. Empty values of each JSON kind, such as null, 0 or [], count as a missing file, while
    // a non-empty value that is not an object, such as 5 or "/tmp", gives 500 even if the text
    // names a real folder.
    const Case cases[] = {
        {"not JSON", "text/plain", json{{"path", "/"}}.dump(), 415, std::nullopt},
        {"malformed", "application/json", "{\"path\": ", 400, std::nullopt},
        {"null", "application/json", "null", 400, missing},
        {"false", "application/json", "false", 400, missing},
        {"zero", "application/json", "0", 400, missing},
        {"empty text", "application/json", "\"\"", 400, missing},
        {"empty list", "application/json", "[]", 400, missing},
        {"empty object", "application/json", "{}", 400, missing},
        {"empty path", "application/json", json{{"path", ""}}.dump(), 400, missing},
        {"null path", "application/json", json{{"path", nullptr}}.dump(), 400, missing},
        {"nonexistent path", "application/json", json{{"path", "/no/such/file.mp4"}}.dump(), 400, missing},
        {"a number", "application/json", "5", 500, std::nullopt},
        {"a text", "application/json", "\"/tmp\"", 500, std::nullopt},
        {"existing folder", "application/json", json{{"path", service.root().string()}}.dump(), 200, ok},
        {"existing file", "application/json", json{{"path", (service.root() / "file.txt").string()}}.dump(),
         200, ok},
    };
    auto cli = service.client();
    cli->set_read_timeout(std::chrono::seconds(30));  // a hang shows as a failure, not a stuck run
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = cli->Post("/reveal", c.body, c.type.c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        // Cases without an expected reply are answered with an HTML error page instead of JSON.
        if (c.reply) {
            EXPECT_EQ(json::parse(res->body), *c.reply);
        } else {
            EXPECT_NE(res->get_header_value("Content-Type").find("text/html"), std::string::npos);
        }
    }
}

TEST(ContentDisposition, AsciiFallbackAndUtf8Name) {
    // A name that needs no replacement gets the plain form alone; the encoded second form is added
    // only when the fallback differs from the real name.
    EXPECT_EQ(http::content_disposition("clip_boiled.mp4"), "attachment; filename=\"clip_boiled.mp4\"");
    EXPECT_EQ(http::content_disposition("a\"b\\c.mp4"),
              "attachment; filename=\"a_b_c.mp4\"; filename*=UTF-8''a%22b%5Cc.mp4");
    // The space stays in the fallback and becomes %20 in the encoded form, so the hyphen in the
    // downloaded Unicode name above was not put there by this function.
    EXPECT_EQ(http::content_disposition("\xC3\xA9t\xC3\xA9 1.mp4"),
              "attachment; filename=\"_t_ 1.mp4\"; filename*=UTF-8''%C3%A9t%C3%A9%201.mp4");
}

class FinishedJobCheck : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(FinishedJobCheck, ChecksStatusAndFile) {
    write_file(dir / "out.mp4", "data");
    const std::string running = new_uuid(), done = new_uuid(), no_path = new_uuid(), unnamed = new_uuid();
    // No service runs here: the state is filled by hand, which allows records such as a complete
    // job with an empty path.
    ServiceState state{ServiceConfig{}};
    const auto out = (dir / "out.mp4").string();
    state.processing_status.put(running, {JobState::processing, 50, "Frame 1/2", std::nullopt});
    state.processing_status.put(done, {JobState::complete, 100, "Complete!", out});
    state.job_save_names.put(done, "x_boiled.mp4");
    // An empty path is refused as a missing file, just like a path whose file is gone.
    state.processing_status.put(no_path, {JobState::complete, 100, "Complete!", std::string()});
    state.processing_status.put(unnamed, {JobState::complete, 100, "Complete!", out});

    EXPECT_EQ(finished_job(state, "unknown").message(), "Job not found");
    EXPECT_EQ(finished_job(state, "unknown").refusal, FinishedJob::Refusal::no_job);
    EXPECT_EQ(finished_job(state, running).message(), "Processing not complete");
    EXPECT_EQ(finished_job(state, no_path).message(), "Output file is missing");
    FinishedJob ok = finished_job(state, done);
    EXPECT_EQ(ok.refusal, FinishedJob::Refusal::none);
    EXPECT_EQ(ok.output_path, out);
    EXPECT_EQ(ok.save_name, "x_boiled.mp4");
    // A complete job without a stored save name is still handed out, under this fixed name.
    EXPECT_EQ(finished_job(state, unnamed).save_name, "boiled.mp4");
    // A refused job carries no path, so callers must look at the refusal before they use it.
    EXPECT_FALSE(finished_job(state, "unknown").output_path);
}

}  // namespace
}  // namespace qm::test
