/*
 * Runs the test host as a child process and talks HTTP to it. The constructor makes the folders,
 * turns the options into arguments, spawns the child and polls its captured stdout until the bound
 * port appears, so client() and the uploads always have a port to use. pid_ is set to -1 once the
 * child has been reaped, which keeps end_with() from signalling it again.
 */
#include "tests/support/service.h"

#include <signal.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace qm::test {
namespace fs = std::filesystem;

std::string test_server_path() { return QM_TEST_SERVER_PATH; }
std::string server_path() { return QM_SERVER_PATH; }

// data_ is initialised from dir_, so dir_ must stay declared before it in the class.
Service::Service(ServiceOptions options) : data_(options.data_folder.value_or(dir_.path())) {
    fs::create_directories(uploads());
    fs::create_directories(outputs());
    fs::create_directories(home());
    std::vector<std::string> argv = {test_server_path(), "--port", "0", "--uploads",
                                     uploads().string(), "--outputs", outputs().string()};
    if (options.records) {
        argv.push_back("--records");
        argv.push_back(records().string());
    }
    if (options.desktop) argv.push_back("--desktop");
    if (options.ffmpeg) {
        argv.push_back("--ffmpeg");
        argv.push_back(*options.ffmpeg);
    }
    if (options.no_ffmpeg) argv.push_back("--no-ffmpeg");
    SpawnOptions spawn_options;
    spawn_options.env = options.env;
    // emplace leaves an existing key alone, so a HOME given in options.env wins over the temporary
    // one.
    spawn_options.env.emplace("HOME", home().string());
    spawn_options.stdout_file = dir_ / "stdout.txt";
    spawn_options.stderr_file = dir_ / "stderr.txt";
    pid_ = spawn(argv, spawn_options);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string out = read_file(dir_ / "stdout.txt");
        auto at = out.find("PORT ");
        // The newline shows that the number is complete: a read that caught only "PORT 54" of
        // "PORT 54321" would otherwise give port 54.
        if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
            port_ = std::stoi(out.substr(at + 5));
            return;
        }
        if (wait_exit(pid_, std::chrono::milliseconds(0))) {
            pid_ = -1;
            throw std::runtime_error("test server ended early: " + stderr_text());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A constructor that throws gets no destructor call, so the child has to be stopped here.
    stop(pid_);
    throw std::runtime_error("test server did not start");
}

Service::~Service() { stop(pid_); }

std::optional<int> Service::end_with(int signal, std::chrono::milliseconds timeout) {
    // kill() takes 0 as the caller's process group and -1 as every process it may signal, hence
    // the guard.
    if (pid_ <= 0 || ::kill(pid_, signal) != 0) return std::nullopt;
    std::optional<int> status = wait_exit(pid_, timeout);
    if (status) pid_ = -1;  // reaped: never signalled again
    return status;
}

std::unique_ptr<httplib::Client> Service::client() const {
    auto cli = std::make_unique<httplib::Client>("127.0.0.1", port_);
    cli->set_read_timeout(std::chrono::seconds(300));
    cli->set_write_timeout(std::chrono::seconds(60));
    return cli;
}

httplib::Result Service::upload(const fs::path& file, const std::string& filename) const {
    httplib::MultipartFormDataItems items = {
        {"video", read_file(file), filename, "application/octet-stream"}};
    return client()->Post("/upload", items);
}

nlohmann::json Service::upload_ok(const fs::path& file, const std::string& filename) const {
    auto res = upload(file, filename);
    // A result without a response means the exchange itself failed, so there is no body to quote.
    if (!res || res->status != 200)
        throw std::runtime_error("upload failed: " + (res ? res->body : std::string("no reply")));
    return nlohmann::json::parse(res->body);
}

}  // namespace qm::test
