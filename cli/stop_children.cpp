/*
 * Reads the kernel's per-thread lists of child processes on Linux and sends SIGKILL to each id
 * found.
 */
#include "cli/stop_children.h"

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>

namespace qm::cli {

void stop_own_children() {
#if defined(__linux__)
    // Every thread lists the children it started.
    std::error_code ec;
    // If the directory cannot be opened, ec makes the loop empty instead of throwing.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream children(task.path() / "children");
        for (long pid = 0; children >> pid;)
            if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
#endif
}

}  // namespace qm::cli
