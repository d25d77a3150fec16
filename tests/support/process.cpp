/*
 * Starts child processes with posix_spawnp, waits for them by polling, and offers temporary
 * folders and whole-file reads and writes. run ties these together: it spawns with both outputs
 * sent to files in its own TempDir, waits, and reads the files back before the folder is removed.
 * A pid from spawn stays the caller's to reap, through wait_exit or stop, and must not be
 * signalled once reaped.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qm::test {
namespace fs = std::filesystem;

pid_t spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Names are removed before the additions, so a name in both lists ends up set to its value
    // from env.
    for (const auto& name : options.unset_env) env.erase(name);
    for (const auto& [k, v] : options.env) env[k] = v;
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    // envp and argp hold bare pointers into env_strings and args, so those vectors must be
    // complete before the pointers are taken and must outlive the spawn call.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string out = options.stdout_file ? options.stdout_file->string() : "/dev/null";
    std::string err = options.stderr_file ? options.stderr_file->string() : "/dev/null";
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The actions run in the order they are added, so relative output paths are resolved before
    // the change to cwd.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string cwd;
    if (options.cwd) {
        cwd = options.cwd->string();
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    }
    pid_t pid = 0;
    // argv needs at least the program name. The error number comes back as the result, not in
    // errno, hence strerror(rc).
    int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        // With WNOHANG the call returns 0 while the child runs, so a time-out of zero makes
        // exactly one check.
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            // A child ended by SIGKILL, signal 9, gives 137.
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            return -1;
        }
        if (r < 0) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void stop(pid_t pid) {
    // kill treats 0 and negative ids as process groups or as every process it may signal, so they
    // must not get through.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (!wait_exit(pid, std::chrono::seconds(5))) {
        kill(pid, SIGKILL);
        wait_exit(pid, std::chrono::seconds(5));
    }
}

RunResult run(const std::vector<std::string>& argv, const SpawnOptions& options,
              std::chrono::milliseconds timeout) {
    TempDir dir;
    // Output files named by the caller are replaced. Files, unlike pipes, cannot fill up and block
    // the child while this side only waits.
    SpawnOptions opts = options;
    opts.stdout_file = dir / "out";
    opts.stderr_file = dir / "err";
    pid_t pid = spawn(argv, opts);
    auto code = wait_exit(pid, timeout);
    if (!code) {
        stop(pid);
        throw std::runtime_error("timed out: " + argv[0]);
    }
    return {*code, read_file(dir / "out"), read_file(dir / "err")};
}

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qmtest-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so pattern then holds the
    // real path.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Removing entries needs write permission on the folder, which a test may have taken away. The
    // error_code forms keep the destructor from throwing on a file system error.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace qm::test
