// The launcher: choosing the port, waiting for the server, and the real
// program under Xvfb (its port, its window, its data folder, its end).
//
// The program tests use the fixed ports 5050 to 5099 and run one after the
// other. They skip when something else holds the ports they need.
#include "desktop/desktop_app.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <functional>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tests/desktop/x_display.h"
#include "tests/support/media.h"
#include "tests/support/process.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::read_file;
using test::TempDir;
using test::write_file;

// A socket bound to 127.0.0.1:port, or -1. With reuse it may share the port
// with connections that are merely waiting out TIME_WAIT.
int bind_port(int port, bool reuse, bool listening) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        (listening && ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Free as the launcher sees it: bindable without address reuse.
bool free_for_launcher(int port) {
    int fd = bind_port(port, false, false);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Waits for a port that only lingers in TIME_WAIT (after an earlier test or
// run) to become free; false at once when something really holds it.
bool becomes_free(int port) {
    const auto deadline = std::chrono::steady_clock::now() + 70s;
    while (!free_for_launcher(port)) {
        int fd = bind_port(port, true, false);
        if (fd < 0) return false;  // bound or listened on by someone else
        ::close(fd);
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(500ms);
    }
    return true;
}

// Ports held (bound and listening) for the length of a test.
class HeldPorts {
public:
    HeldPorts() = default;
    HeldPorts(const HeldPorts&) = delete;
    HeldPorts& operator=(const HeldPorts&) = delete;
    ~HeldPorts() { release_all(); }
    bool hold(int port) {
        int fd = bind_port(port, true, true);
        if (fd < 0) return false;
        fds_.emplace_back(port, fd);
        return true;
    }
    void release(int port) {
        std::erase_if(fds_, [port](const auto& held) {
            if (held.first != port) return false;
            ::close(held.second);
            return true;
        });
    }
    void release_all() {
        for (const auto& held : fds_) ::close(held.second);
        fds_.clear();
    }

private:
    std::vector<std::pair<int, int>> fds_;
};

// 50 consecutive loopback ports held by this test, somewhere high up.
int hold_block(HeldPorts& held) {
    std::mt19937 pick(std::random_device{}());
    for (int attempt = 0; attempt < 40; ++attempt) {
        const int base = std::uniform_int_distribution<int>(20000, 30000)(pick);
        bool all = true;
        for (int port = base; port < base + 50 && all; ++port) all = held.hold(port);
        if (all) return base;
        held.release_all();
    }
    return -1;
}

TEST(FindFreePort, TakesTheFirstPortThatCanBeBound) {
    HeldPorts held;
    const int base = hold_block(held);
    if (base < 0) GTEST_SKIP() << "no block of 50 free ports";

    try {
        find_free_port(base);
        ADD_FAILURE() << "every port is held";
    } catch (const NoFreePort& e) {
        EXPECT_STREQ(e.what(), "No free port");
    }

    held.release(base + 30);
    held.release(base + 7);
    EXPECT_EQ(find_free_port(base), base + 7);
    // The probe does not keep the port.
    EXPECT_EQ(find_free_port(base), base + 7);
    // The range is 50 ports long: the port after it is never chosen.
    held.release_all();
    for (int port = base; port < base + 50; ++port) ASSERT_TRUE(held.hold(port));
    ASSERT_TRUE(free_for_launcher(base + 50));
    EXPECT_THROW(find_free_port(base), NoFreePort);
    EXPECT_EQ(find_free_port(base + 1), base + 50);
}

// Web views refuse to load from some ports (SIP's 5060 and 5061 among
// them): the window would stay blank, so the launcher passes over them even
// when they are free.
TEST(FindFreePort, PassesOverPortsThatWebViewsRefuse) {
    for (const auto& [start, chosen] : {std::pair{5060, 5062}, std::pair{6665, 6670}}) {
        SCOPED_TRACE(start);
        bool free = true;
        for (int port = start; port <= chosen; ++port) free = free && free_for_launcher(port);
        if (!free) {
            std::cout << "ports " << start << " to " << chosen << " are not all free: not checked"
                      << std::endl;
            continue;
        }
        EXPECT_EQ(find_free_port(start), chosen);
    }
}

TEST(WaitForServer, AnswersOnceSomethingAcceptsConnections) {
    // A listener that appears after a while.
    int probe = bind_port(0, false, false);
    ASSERT_GE(probe, 0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);
    ::close(probe);

    HeldPorts late;
    std::thread opener([&] {
        std::this_thread::sleep_for(700ms);
        late.hold(port);
    });
    EXPECT_TRUE(wait_for_server(port, 20));
    opener.join();
}

TEST(WaitForServer, GivesUpAfterTheTimeout) {
    int probe = bind_port(0, false, false);  // bound, never listening: refuses
    ASSERT_GE(probe, 0);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_for_server(port, 0.4));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
    ::close(probe);
}

// The desktop program with its own HOME on the test display.
class Launch {
public:
    // prepare may lay out the home folder before the program starts; a
    // home given is used instead of a fresh one (the program run again on
    // the data folder of an earlier run).
    explicit Launch(const std::function<void(const Launch&)>& prepare = {}, bool display = true,
                    std::optional<fs::path> given_home = std::nullopt)
        : home_(given_home.value_or(dir_ / "home")) {
        fs::create_directories(this->home());
        if (prepare) prepare(*this);
        test::SpawnOptions options;
        options.env["HOME"] = home().string();
        options.unset_env = {"XDG_DATA_HOME", "WAYLAND_DISPLAY"};
        if (display) options.env["DISPLAY"] = test::x_display();
        else options.unset_env.push_back("DISPLAY");
        options.stdout_file = dir_ / "stdout.txt";
        options.stderr_file = dir_ / "stderr.txt";
        options.cwd = dir_.path();
        pid_ = test::spawn({QM_DESKTOP_PATH}, options);
    }
    ~Launch() { test::stop(pid_); }

    fs::path home() const { return home_; }
    fs::path data() const { return home() / ".local" / "share" / "Quivermark"; }
    std::string stderr_text() const { return read_file(dir_ / "stderr.txt"); }

    std::optional<int> wait(std::chrono::milliseconds timeout) {
        auto status = test::wait_exit(pid_, timeout);
        if (status) pid_ = -1;
        return status;
    }
    bool running() { return pid_ > 0 && !wait(0ms); }

    // The /config reply on a port once the program answers there.
    std::optional<json> config(int port, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline && running()) {
            httplib::Client client("127.0.0.1", port);
            client.set_connection_timeout(1s);
            if (auto res = client.Get("/config"); res && res->status == 200)
                return json::parse(res->body, nullptr, false);
            std::this_thread::sleep_for(200ms);
        }
        return std::nullopt;
    }

    // Closes the window as a window manager would; the exit status.
    std::optional<int> close_window(std::chrono::milliseconds timeout) {
        auto window = test::wait_for_window(test::x_display(), "Quivermark", 1s);
        if (!window || !test::close_window(test::x_display(), *window)) return std::nullopt;
        return wait(timeout);
    }

private:
    TempDir dir_;
    fs::path home_;
    pid_t pid_ = -1;
};

const fs::path SCREENSHOTS = QM_DESKTOP_SCREENSHOTS;

// Takes screenshots until the window's area shows more than one flat colour
// (the page has been painted); true once it does.
bool page_painted(const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        const fs::path png = SCREENSHOTS / name;
        if (test::screenshot(test::x_display(), png)) {
            cv::Mat screen = cv::imread(png.string(), cv::IMREAD_GRAYSCALE);
            if (!screen.empty() && screen.cols >= 1500 && screen.rows >= 1000) {
                cv::Scalar mean, deviation;
                cv::meanStdDev(screen(cv::Rect(0, 0, 1500, 1000)), mean, deviation);
                if (deviation[0] > 4.0) return true;
            }
        }
        std::this_thread::sleep_for(1s);
    }
    return false;
}

TEST(Launcher, ChoosesPort5050WhenItIsFree) {
    if (!becomes_free(5050)) GTEST_SKIP() << "port 5050 is taken by another program";

    // A data folder from an earlier run is used as it is, less the uploads
    // and renders unused for longer than they are kept.
    const std::string unused_upload = "1d3f4a2b-5c6d-4e7f-8a9b-0c1d2e3f4a5b_input.mp4";
    const std::string unused_render = "2e4f6a8b-0c2d-4e6f-8a0b-2c4d6e8f0a2b_lineboil.mp4";
    const std::string recent_render = "3f5a7b9c-1d3e-4f5a-9b1c-3d5e7f9a1b3c_lineboil.gif";
    Launch app([&](const Launch& app) {
        fs::create_directories(app.data() / "outputs");
        fs::create_directories(app.data() / "uploads");
        write_file(app.data() / "uploads" / "earlier_input.mp4", "earlier upload");
        write_file(app.data() / "prefs.json", "{\"last_save_dir\": \"/\"}");
        for (const auto& [path, age] :
             {std::pair{app.data() / "uploads" / unused_upload, "20 days ago"},
              std::pair{app.data() / "outputs" / unused_render, "15 days ago"},
              std::pair{app.data() / "outputs" / recent_render, "13 days ago"},
              std::pair{app.data() / "uploads" / "earlier_input.mp4", "1 year ago"}}) {
            if (!fs::exists(path)) write_file(path, "earlier");
            ASSERT_EQ(test::run({"touch", "-d", age, path.string()}).exit_code, 0);
        }
    });
    const auto config = app.config(5050, 60s);
    ASSERT_TRUE(config) << app.stderr_text();
    EXPECT_EQ(*config, json({{"desktop", true}}));
    EXPECT_FALSE(fs::exists(app.data() / "uploads" / unused_upload));
    EXPECT_FALSE(fs::exists(app.data() / "outputs" / unused_render));
    EXPECT_TRUE(fs::exists(app.data() / "outputs" / recent_render));

    const auto window = test::wait_for_window(test::x_display(), "Quivermark", 60s);
    ASSERT_TRUE(window);
    const auto size = test::window_size(test::x_display(), *window);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 1500);
    EXPECT_EQ(size->height, 1000);
    EXPECT_TRUE(page_painted("launcher.png"));

    EXPECT_EQ(app.close_window(30s), 0);
    EXPECT_EQ(read_file(app.data() / "uploads" / "earlier_input.mp4"), "earlier upload");
    EXPECT_EQ(read_file(app.data() / "prefs.json"), "{\"last_save_dir\": \"/\"}");
    // Nothing but the earlier run's recent render.
    std::vector<fs::path> outputs(fs::directory_iterator(app.data() / "outputs"), {});
    EXPECT_EQ(outputs, std::vector<fs::path>{app.data() / "outputs" / recent_render});
    EXPECT_EQ(app.stderr_text().find("No free port"), std::string::npos);
    EXPECT_EQ(app.stderr_text().find("Server failed to start"), std::string::npos);
}

TEST(Launcher, SkipsTakenPortsAndClosingCancelsARunningRender) {
    HeldPorts held;
    if (!held.hold(5050) || !held.hold(5051) || !becomes_free(5052))
        GTEST_SKIP() << "ports 5050 to 5052 are taken by another program";
    TempDir media;
    test::make_clip(media / "long.mp4", {.width = 320, .height = 240, .frames = 400});

    Launch app;
    const auto config = app.config(5052, 60s);
    ASSERT_TRUE(config) << app.stderr_text();
    EXPECT_EQ(*config, json({{"desktop", true}}));
    EXPECT_TRUE(fs::is_directory(app.data() / "uploads"));
    EXPECT_TRUE(fs::is_directory(app.data() / "outputs"));
    ASSERT_TRUE(test::wait_for_window(test::x_display(), "Quivermark", 60s));

    // Start a render that takes a while, then close the window under it.
    httplib::Client client("127.0.0.1", 5052);
    client.set_read_timeout(120s);
    auto uploaded = client.Post(
        "/upload", httplib::MultipartFormDataItems{
                       {"video", read_file(media / "long.mp4"), "long.mp4", "video/mp4"}});
    ASSERT_TRUE(uploaded && uploaded->status == 200) << (uploaded ? uploaded->body : "no reply");
    const std::string upload_id = json::parse(uploaded->body).at("upload_id");
    EXPECT_TRUE(fs::exists(app.data() / "uploads" / (upload_id + "_input.mp4")));
    auto started = client.Post("/process", json({{"upload_id", upload_id}}).dump(),
                               "application/json");
    ASSERT_TRUE(started && started->status == 200) << (started ? started->body : "no reply");
    const std::string job_id = json::parse(started->body).at("job_id");
    // Wait until frames are being written.
    json record;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    do {
        auto status = client.Get("/status/" + job_id);
        ASSERT_TRUE(status);
        record = json::parse(status->body);
        if (record.at("progress").get<int>() > 0 || record.at("status") != "processing") break;
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(record.at("status"), "processing") << record;

    EXPECT_EQ(app.close_window(30s), 0);
    // Closing the window cancelled the render: nothing of the job is left,
    // and no encoder working on its files runs on.
    EXPECT_TRUE(fs::is_empty(app.data() / "outputs"));
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string command = read_file(entry.path() / "cmdline");
        EXPECT_EQ(command.find(job_id), std::string::npos)
            << "still running: " << entry.path().filename().string();
    }

    // Started again on the same data folder, the program tells what became
    // of the render, and the upload is still there.
    EXPECT_TRUE(fs::exists(app.data() / "quivermark.db"));
    Launch again({}, true, app.home());
    // Its old port may still be held by the closed connections.
    int port = 0;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         !port && again.running() && std::chrono::steady_clock::now() < deadline;)
        for (int candidate = 5052; candidate < 5060 && !port; ++candidate)
            if (again.config(candidate, 1s)) port = candidate;
    ASSERT_NE(port, 0) << again.stderr_text();
    httplib::Client later("127.0.0.1", port);
    const json after = json::parse(later.Get("/status/" + job_id)->body);
    EXPECT_EQ(after, json({{"status", "error"},
                           {"progress", 0},
                           {"message", "Interrupted: the program ended during the render"}}));
    const json jobs = json::parse(later.Get("/jobs")->body).at("jobs");
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].at("job_id"), job_id);
    EXPECT_EQ(later.Get("/preview?upload_id=" + upload_id)->status, 200);
    EXPECT_EQ(again.close_window(30s), 0);
}

TEST(Launcher, EndsWithNoFreePortWhenAllFiftyAreTaken) {
    HeldPorts held;
    for (int port = 5050; port < 5100; ++port) held.hold(port);
    for (int port = 5050; port < 5100; ++port)
        if (free_for_launcher(port)) GTEST_SKIP() << "port " << port << " could not be held";

    Launch app;
    EXPECT_EQ(app.wait(60s), 1);
    const std::string err = app.stderr_text();
    EXPECT_TRUE(err.ends_with("\nNo free port\n")) << err;
    EXPECT_EQ(err.find("No free port"), err.rfind("No free port"));
    EXPECT_TRUE(test::find_windows(test::x_display(), "Quivermark").empty());
}

TEST(Launcher, WithoutADisplayEndsWithStatus1) {
    Launch app([](const Launch&) {}, /*display=*/false);
    EXPECT_EQ(app.wait(60s), 1);
    const std::string err = app.stderr_text();
    EXPECT_TRUE(err.ends_with("\nCannot open a window: no display\n")) << err;
}

// --help and --version answer on standard output without a display, without
// starting the service and without making the data folder; anything else on
// the command line is refused with the usage line.
TEST(Launcher, HelpAndVersionNeedNoDisplay) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out_start;
        std::string err_start;
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: quivermark [--help] [--version]\n", ""},
        {{"-h"}, 0, "Usage: quivermark [--help] [--version]\n", ""},
        {{"--version"}, 0, "quivermark ", ""},
        {{"--port", "6000"}, 2, "", "quivermark: unknown option --port\nUsage: quivermark "},
        {{"clip.mp4"}, 2, "", "quivermark: unexpected argument clip.mp4\nUsage: quivermark "},
    };
    for (const Case& c : cases) {
        TempDir home;
        test::SpawnOptions options;
        options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
        options.env = {{"HOME", home.path().string()},
                       {"XDG_DATA_HOME", (home / "data").string()}};
        std::vector<std::string> argv = {QM_DESKTOP_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const test::RunResult result = test::run(argv, options, 60s);
        const std::string label = c.args.front();
        EXPECT_EQ(result.exit_code, c.status) << label << ": " << result.err;
        EXPECT_TRUE(result.out.starts_with(c.out_start)) << label << ": " << result.out;
        if (c.err_start.empty()) {
            EXPECT_EQ(result.err, "") << label;
        } else {
            EXPECT_TRUE(result.err.starts_with(c.err_start)) << label << ": " << result.err;
        }
        if (c.status == 0 && label != "--version")
            EXPECT_NE(result.out.find("--version"), std::string::npos) << result.out;
        EXPECT_FALSE(fs::exists(home / "data" / "Quivermark")) << label;
    }
}

}  // namespace
}  // namespace qm::desktop
