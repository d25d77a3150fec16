// The render queue: at most max_renders jobs render at once, later ones wait
// in arrival order and say how many are ahead, a waiting job can be
// cancelled, and a full line refuses more.
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "service/config.h"
#include "service/job_runner.h"
#include "service/routes.h"
#include "service/state.h"
#include "system/ids.h"
#include "tests/support/media.h"
#include "tests/support/process.h"
#include "tests/support/service.h"
#include "tests/support/wait.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Asks the shell where ffmpeg is on the PATH. GatedEncoder writes this path into its script, so
// that the script can hand over to the real program while the service is told to use the script as
// its ffmpeg.
std::string real_ffmpeg() {
    std::string out = run({"/bin/sh", "-c", "command -v ffmpeg"}).out;
    // Cuts the newline that the shell prints after the path: for "/usr/bin/ffmpeg\n" the last
    // other character is at 14 and the erase begins at 15. If nothing was found, npos + 1 wraps to
    // 0 and the string stays empty.
    out.erase(out.find_last_not_of('\n') + 1);
    return out;
}

// An encoder that, for the n-th frame stream it is given, writes the output
// it was asked for as line n of its log, waits until the file gate.<n>
// exists, then runs as the real ffmpeg. The jobs' other encoder runs pass
// straight through.
class GatedEncoder {
public:
    GatedEncoder() {
        // The script logs its line before counting, so n is the number of its own line; this holds
        // as long as one stream starts at a time, which a limit of one render gives. Nothing
        // before the exec reads standard input, as wc is fed from the log, so frames piped in
        // reach ffmpeg whole. The exec keeps the process id, so the process that the service
        // started becomes the encoder itself.
        write_file(program(), "#!/bin/sh\n"
                              "case \"$*\" in *rawvideo*)\n"
                              "  for a in \"$@\"; do last=$a; done\n"
                              "  echo \"$last\" >> '" + log().string() + "'\n"
                              "  n=$(wc -l < '" + log().string() + "')\n"
                              "  while [ ! -e '" + (dir_ / "gate.").string() + "'$n ]; do sleep 0.02; done ;;\n"
                              "esac\n"
                              "exec " + real_ffmpeg() + " \"$@\"\n");
        fs::permissions(program(), fs::perms(0755));
    }
    fs::path program() const { return dir_ / "ffmpeg"; }
    fs::path log() const { return dir_ / "started.txt"; }
    // A gate may be opened before its stream begins: the script only tests that the file exists,
    // and then passes without a wait. Once open, a gate stays open.
    void open(int n) const { write_file(dir_ / ("gate." + std::to_string(n)), ""); }
    // The outputs of the frame streams started so far, in order.
    std::vector<std::string> started() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(log()));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    // Holds the script, the log and the gates. The tests declare the encoder before the service,
    // so this folder outlives the service whose jobs run the script.
    TempDir dir_;
};

httplib::Result post(const Service& service, const std::string& path, const json& body) {
    return service.client()->Post(path.c_str(), body.dump(), "application/json");
}

json status_of(const Service& service, const std::string& job_id) {
    return json::parse(service.client()->Get(("/status/" + job_id).c_str())->body);
}

// Throws where a test would use ASSERT, because gtest's ASSERT macros return without a value and
// do not compile in a function that returns a string. The exception fails the test and carries the
// service's reply.
std::string start(const Service& service, const std::string& upload_id) {
    auto res = post(service, "/process", {{"upload_id", upload_id}});
    if (!res || res->status != 200)
        throw std::runtime_error("process failed: " + (res ? res->body : std::string("no reply")));
    return json::parse(res->body).at("job_id");
}

// The whole status reply of a waiting job. Comparing it with status_of() as JSON also fails on a
// member too many or too few. The count includes the job that is rendering: with one rendering and
// none waiting before it, a job is 1 behind.
json queued(int ahead) {
    return {{"status", "processing"}, {"progress", 0},
            {"message", "Queued (" + std::to_string(ahead) + " ahead)"}};
}

// The finished file of a job, which is not the one in the encoder's log: the frame stream writes
// <job>_lineboil_video.mp4.
std::string output_of(const Service& service, const std::string& job_id) {
    return (service.outputs() / (job_id + "_lineboil.mp4")).string();
}

// The clip is made once for the whole suite and shared through a static pointer, since its tests
// only upload it and never change it.
class RenderQueue : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media = new TempDir();
        make_clip(*media / "tone.mp4", {.width = 96, .height = 64, .frames = 12, .audio = true});
    }
    static void TearDownTestSuite() { delete media; }
    static TempDir* media;
};
TempDir* RenderQueue::media = nullptr;

TEST_F(RenderQueue, JobsWaitInArrivalOrderAndAQueuedOneCanBeCancelled) {
    GatedEncoder encoder;
    Service service({.ffmpeg = encoder.program().string(), .env = {{"QM_MAX_RENDERS", "1"}}});
    const std::string id = service.upload_ok(*media / "tone.mp4", "tone.mp4")["upload_id"];

    const std::string a = start(service, id);
    // From here the first job holds the only render slot until gate 1 opens, so the counts of the
    // three jobs started next cannot shift between the checks.
    wait_for([&] { return encoder.started().size() == 1; }, "the first job at its encoder");
    const std::string b = start(service, id), c = start(service, id), d = start(service, id);
    EXPECT_EQ(status_of(service, a)["status"], "processing");
    EXPECT_EQ(status_of(service, b), queued(1));
    EXPECT_EQ(status_of(service, c), queued(2));
    EXPECT_EQ(status_of(service, d), queued(3));

    // A waiting job cancelled: it leaves the line and those behind move up.
    auto res = service.client()->Post(("/cancel/" + c).c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    const json cancelled = {{"status", "cancelled"}, {"progress", 0}, {"message", "Cancelled"}};
    EXPECT_EQ(json::parse(res->body), cancelled);
    // The count of b stays, as c stood behind it; d falls from 3 to 2, leaving a and b ahead.
    EXPECT_EQ(status_of(service, b), queued(1));
    EXPECT_EQ(status_of(service, d), queued(2));

    // The first ends, the second starts, the last is next.
    encoder.open(1);
    // With one slot, b can reach its encoder only after a has given the slot up, so the end of a
    // is checked at once and not polled for.
    wait_for([&] { return encoder.started().size() == 2; }, "the second job at its encoder");
    EXPECT_EQ(status_of(service, a)["status"], "complete");
    EXPECT_EQ(status_of(service, d), queued(1));

    // Gates go by the order of streams, not of jobs: c never starts one, so the third stream, and
    // with it gate 3, belongs to d.
    encoder.open(2);
    encoder.open(3);
    for (const std::string& job : {b, d}) {
        // Waits for any end, not just for "complete", so that a failed job shows its status in the
        // next check and does not run into the timeout.
        wait_for([&] { return status_of(service, job)["status"] != "processing"; }, "the end of " + job);
        EXPECT_EQ(status_of(service, job)["status"], "complete") << status_of(service, job);
    }
    // One at a time, in arrival order; the cancelled one never started and
    // made no file.
    EXPECT_EQ(encoder.started(), (std::vector<std::string>{
                                     (service.outputs() / (a + "_lineboil_video.mp4")).string(),
                                     (service.outputs() / (b + "_lineboil_video.mp4")).string(),
                                     (service.outputs() / (d + "_lineboil_video.mp4")).string()}));
    for (const std::string& job : {a, b, d}) EXPECT_TRUE(fs::exists(output_of(service, job)));
    // Files of a job begin with its id. rfind(c, 0) looks at position 0 alone, so it gives 0 for a
    // name that begins with c and npos for any other.
    for (const auto& entry : fs::directory_iterator(service.outputs()))
        EXPECT_NE(entry.path().filename().string().rfind(c, 0), 0u) << entry.path();
    EXPECT_EQ(status_of(service, c), cancelled);
    // A job already cancelled cannot be cancelled again: the second request is a conflict, and the
    // stored status stays as it was.
    EXPECT_EQ(service.client()->Post(("/cancel/" + c).c_str())->status, 409);
}

TEST_F(RenderQueue, AFullLineRefusesMoreUntilAPlaceIsFree) {
    GatedEncoder encoder;
    Service service({.ffmpeg = encoder.program().string(), .env = {{"QM_MAX_RENDERS", "1"}}});
    const std::string id = service.upload_ok(*media / "tone.mp4", "tone.mp4")["upload_id"];
    // No gate is opened in this test, so this job keeps the slot to the end and the line changes
    // only by what the test requests.
    start(service, id);
    wait_for([&] { return encoder.started().size() == 1; }, "the first job at its encoder");

    // The default line: a hundred wait.
    std::vector<std::string> waiting;
    for (std::size_t i = 0; i < DEFAULT_MAX_QUEUED; ++i) waiting.push_back(start(service, id));
    // The limit counts waiting jobs only, the rendering one comes on top. The last of 100 waiting
    // therefore has 99 waiting and 1 rendering ahead, which makes 100.
    EXPECT_EQ(status_of(service, waiting.back()), queued(static_cast<int>(DEFAULT_MAX_QUEUED)));

    auto refused = post(service, "/process", {{"upload_id", id}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->get_header_value("Content-Type"), "application/json");
    const json reply = json::parse(refused->body);
    ASSERT_TRUE(reply.contains("error") && reply["error"].is_string()) << reply;
    EXPECT_EQ(reply.size(), 1u) << reply;
    const std::string retry = refused->get_header_value("Retry-After");
    ASSERT_FALSE(retry.empty());
    // The header must hold a number of seconds: stoi throws on text that does not begin with one,
    // and zero would tell clients to retry at once.
    EXPECT_GT(std::stoi(retry), 0);
    EXPECT_EQ(encoder.started().size(), 1u);

    // A place comes free: the next request waits last in line.
    ASSERT_EQ(service.client()->Post(("/cancel/" + waiting[40]).c_str())->status, 200);
    EXPECT_EQ(status_of(service, waiting.back()), queued(static_cast<int>(DEFAULT_MAX_QUEUED) - 1));
    const std::string last = start(service, id);
    EXPECT_EQ(status_of(service, last), queued(static_cast<int>(DEFAULT_MAX_QUEUED)));
}

// The route itself, to see that a refused job leaves nothing in the
// registries.
TEST(RenderQueueRoute, ARefusedJobStoresNothing) {
    TempDir dir;
    GatedEncoder encoder;
    ServiceConfig config;
    config.output_folder = dir / "outputs";
    config.upload_folder = dir / "uploads";
    config.ffmpeg_path = encoder.program().string();
    // One job renders and one waits, so the third of three equal requests is the first to be
    // refused, which gives 200, 200, 503 below.
    config.max_renders = 1;
    config.max_queued = 1;
    fs::create_directories(config.output_folder);
    auto state = std::make_shared<ServiceState>(config);
    make_clip(dir / "clip.mp4", {.width = 64, .height = 48, .frames = 4});
    const std::string upload_id = new_uuid();
    // The record is put in directly, without an upload, and its numbers match the clip made above:
    // 4 frames of 64 by 48.
    state->uploaded_videos.put(upload_id, UploadRecord{(dir / "clip.mp4").string(), 4, 64, 48, "clip"});

    httplib::Request req;
    req.method = "POST";
    req.path = "/process";
    req.body = json({{"upload_id", upload_id}}).dump();
    req.headers.emplace("Content-Type", "application/json");
    const int expected[] = {200, 200, 503};
    for (int status : expected) {
        httplib::Response res;
        routes::process(*state, req, res);
        EXPECT_EQ(res.status, status) << res.body;
    }
    // Two accepted jobs, two entries in each registry; a third entry would belong to the refused
    // request.
    EXPECT_EQ(state->processing_status.size(), 2u);
    EXPECT_EQ(state->job_save_names.size(), 2u);
    state.reset();  // cancels both before the folders go
}

TEST(RenderQueueConfig, MaxRendersAndTheDefault) {
    struct Case {
        const char* value;  // nullptr: not set
        std::optional<int> renders;
    };
    // Not set and set to nothing differ: nullptr gives the default, while "" is refused like any
    // other text that is not a plain whole number from 1 up. " 2" and "2.5" would pass a lenient
    // parser such as stoi, so they check that the entire value is read.
    const Case cases[] = {
        {nullptr, default_max_renders()}, {"1", 1}, {"3", 3}, {"0", std::nullopt},
        {"-2", std::nullopt}, {"", std::nullopt}, {"two", std::nullopt}, {"2.5", std::nullopt},
        {" 2", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "not set");
        EXPECT_EQ(max_renders_from(c.value), c.renders);
    }
    // The rows sit on both sides of each step and agree with one render per seven processors,
    // rounded down and at least one: 13 gives 1, 14 gives 2, 20 still 2, 21 gives 3 and 32 gives
    // 4.
    const struct {
        unsigned processors;
        int renders;
    } defaults[] = {{1, 1}, {2, 1}, {4, 1}, {13, 1}, {14, 2}, {15, 2}, {20, 2}, {21, 3}, {32, 4}};
    for (const auto& d : defaults) {
        SCOPED_TRACE(d.processors);
        EXPECT_EQ(default_max_renders(d.processors), d.renders);
    }
}

TEST_F(RenderQueue, ABadMaxRendersIsSaidAndTheDefaultUsed) {
    // A value that cannot be read does not keep the service from starting: it names the variable
    // on stderr and still renders a job to its end.
    Service service({.env = {{"QM_MAX_RENDERS", "lots"}}});
    EXPECT_NE(service.stderr_text().find("QM_MAX_RENDERS"), std::string::npos);
    const std::string id = service.upload_ok(*media / "tone.mp4", "tone.mp4")["upload_id"];
    const std::string job = start(service, id);
    wait_for([&] { return status_of(service, job)["status"] != "processing"; }, "the job's end");
    EXPECT_EQ(status_of(service, job)["status"], "complete");
}

}  // namespace
}  // namespace qm::test
