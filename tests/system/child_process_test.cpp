// Child processes: exit statuses, signals, the search path and bounded waits.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "system/child_process.h"
#include "tests/support/process.h"

namespace qm::test {
namespace {
namespace fs = std::filesystem;

TEST(ChildProcess, ReportsExitStatusAndSignals) {
    EXPECT_EQ(run_child({"/bin/sh", {"-c", "exit 0"}}), 0);
    EXPECT_EQ(run_child({"/bin/sh", {"-c", "exit 7"}}), 7);
    EXPECT_EQ(run_child({"/bin/sh", {"-c", "kill -TERM $$"}}), 128 + SIGTERM);
    EXPECT_EQ(run_child({"sh", {"-c", "exit 4"}, true}), 4);
    try {
        run_child({"definitely-not-a-program-here", {}, true});
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
}

TEST(ChildProcess, BoundedWaitLeavesSlowChildrenRunning) {
    TempDir dir;
    fs::path gate = dir / "gate";
    pid_t pid = start_child({"/bin/sh", {"-c", "while [ ! -e '" + gate.string() + "' ]; do sleep 0.02; done"}});
    EXPECT_EQ(wait_child_for(pid, std::chrono::milliseconds(50)), std::nullopt);
    write_file(gate, "");
    pid_t quick = start_child({"/bin/sh", {"-c", "exit 5"}});
    EXPECT_EQ(wait_child_for(quick, std::chrono::seconds(30)), 5);
    // The background reaper collects the slow child once it sees the gate;
    // it must be gone before the folder with the gate is.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(::kill(pid, 0), 0) << "the slow child was not collected";
}

}  // namespace
}  // namespace qm::test
