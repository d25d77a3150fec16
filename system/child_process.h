// Child processes started without a shell: the encoder runs and the file
// manager requests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// Where the child's standard output and error go. Its standard input is
// always /dev/null, so a child never reads the service's terminal.
enum class ChildOutput {
    Discard,  // both to /dev/null
    Inherit,  // the service's own standard output and error
};

struct ChildCommand {
    std::string program;            // a path, or a bare name when search_path is set
    std::vector<std::string> args;  // after the program name
    bool search_path = false;       // resolve a bare name through PATH
    ChildOutput output = ChildOutput::Discard;
};

// Starts the command (no shell, no descriptors of ours beyond 0-2 inherited).
// A program that cannot be started throws std::system_error with its errno:
// ENOENT when there is no such program, EACCES or ENOEXEC when the file
// exists but cannot be executed.
pid_t start_child(const ChildCommand& command);

// Waits for the child without a time-out. Returns its exit status, or 128 plus
// the signal number when a signal ended it.
int wait_child(pid_t pid);

// Waits at most `limit`. When the child is still running it is left running
// and reaped in the background once it ends, and nothing is returned.
std::optional<int> wait_child_for(pid_t pid, std::chrono::milliseconds limit);

// start_child followed by wait_child.
int run_child(const ChildCommand& command);

}  // namespace qm
