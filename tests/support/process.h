// Child processes for the tests: started without a shell, ended by their id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {

struct SpawnOptions {
    std::map<std::string, std::string> env;  // added to (or replacing in) the environment
    std::vector<std::string> unset_env;
    std::optional<std::filesystem::path> stdout_file;  // else /dev/null
    std::optional<std::filesystem::path> stderr_file;  // else /dev/null
    std::optional<std::filesystem::path> cwd;
};

pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Waits for the child; its exit status, 128 + signal when killed, or nothing
// when it has not ended within the time-out.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout);

// Sends SIGTERM, then SIGKILL after a grace period, and reaps the child.
void stop(pid_t pid);

struct RunResult {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end and captures its output.
RunResult run(const std::vector<std::string>& argv, const SpawnOptions& options = {},
              std::chrono::milliseconds timeout = std::chrono::minutes(5));

// A fresh temporary folder, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace qm::test
