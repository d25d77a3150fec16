// A real service process for HTTP tests: the test host on a free loopback
// port with its folders (and HOME) in a temporary directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/process.h"

namespace qm::test {

struct ServiceOptions {
    bool desktop = false;
    std::optional<std::string> ffmpeg;  // encoder to use instead of the one found
    bool no_ffmpeg = false;             // no encoder found
    std::map<std::string, std::string> env;
    // A folder that holds (or will hold) the service's uploads/ and
    // outputs/, instead of the temporary folder.
    std::optional<std::filesystem::path> data_folder;
    // Records kept in the data folder's quivermark.db, as the programs keep
    // them; false keeps them in memory only.
    bool records = true;
};

class Service {
public:
    explicit Service(ServiceOptions options = {});
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // Sends the signal and waits for the service to end; its exit status, or
    // nothing when it has not ended in time (it is then stopped as usual).
    std::optional<int> end_with(int signal, std::chrono::milliseconds timeout);
    std::unique_ptr<httplib::Client> client() const;

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path uploads() const { return data_ / "uploads"; }
    std::filesystem::path outputs() const { return data_ / "outputs"; }
    std::filesystem::path records() const { return data_ / "quivermark.db"; }
    std::filesystem::path home() const { return dir_ / "home"; }
    std::string stderr_text() const { return read_file(dir_ / "stderr.txt"); }

    // POST /upload of a file on disk under the given client file name.
    httplib::Result upload(const std::filesystem::path& file, const std::string& filename) const;
    // Uploads and returns the parsed reply (expects 200).
    nlohmann::json upload_ok(const std::filesystem::path& file, const std::string& filename) const;

private:
    TempDir dir_;
    std::filesystem::path data_;  // holds uploads/ and outputs/
    pid_t pid_ = -1;
    int port_ = 0;
};

// Paths of the built programs.
std::string test_server_path();
std::string server_path();

}  // namespace qm::test
