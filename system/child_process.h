// Child processes started without a shell: the encoders and the file
// manager requests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "system/files.h"

namespace qm {

// Where the child's standard output and error go. Its standard input is
// /dev/null, so a child never reads the service's terminal, unless the
// caller asks for a pipe to feed it.
enum class ChildOutput {
    Discard,  // both to /dev/null
    Inherit,  // the service's own standard output and error
};

struct ChildCommand {
    std::string program;            // a path, or a bare name when search_path is set
    std::vector<std::string> args;  // after the program name
    bool search_path = false;       // resolve a bare name through PATH
    ChildOutput output = ChildOutput::Discard;
    // When not negative, the child's standard error goes to this descriptor
    // instead (ChildErrors::child_end).
    int errors_fd = -1;
};

// A pipe that keeps what a child writes to its standard error, to tell
// afterwards why it failed. Neither end blocks: what the child writes beyond
// what the pipe holds (64 KiB or more) is lost rather than waited for.
class ChildErrors {
public:
    // Throws std::system_error when no pipe can be made.
    ChildErrors();
    // The descriptor for ChildCommand::errors_fd.
    int child_end() const { return write_end_.get(); }
    // Closes this process's copy of the child's end, once the child has it.
    void child_started() { write_end_.reset(); }
    // What the child has written so far (its first 64 KiB), read without
    // waiting.
    const std::string& text();

private:
    FileDescriptor read_end_;
    FileDescriptor write_end_;
    std::string text_;
};

// A started child with the writing end of a pipe to its standard input.
struct FedChild {
    pid_t pid = -1;
    FileDescriptor input;  // close it to signal the end of the input
};

// Starts the command (no shell, no descriptors of ours beyond 0-2 inherited).
// A program that cannot be started throws std::system_error with its errno:
// ENOENT when there is no such program, EACCES or ENOEXEC when the file
// exists but cannot be executed.
pid_t start_child(const ChildCommand& command);

// Waits for the child without a time-out. Returns its exit status, or 128 plus
// the signal number when a signal ended it.
int wait_child(pid_t pid);

// Kills the child (SIGKILL) and reaps it.
void kill_child(pid_t pid);

// Waits at most `limit`. When the child is still running it is left running
// and reaped in the background once it ends, and nothing is returned.
std::optional<int> wait_child_for(pid_t pid, std::chrono::milliseconds limit);

// start_child followed by wait_child.
int run_child(const ChildCommand& command);

// Starts the command with a pipe to its standard input (otherwise as
// start_child). The pipe is large, and writing to it never raises SIGPIPE
// in this process: a write after the child has gone fails with EPIPE.
FedChild start_fed_child(const ChildCommand& command);

// Writes all of data to the child's pipe, waiting while it is full. False
// when the child has stopped reading (it ended or closed its input), or when
// stop was requested, in which case nothing more should be written.
bool feed_child(const FileDescriptor& input, const void* data, std::size_t size,
                std::stop_token stop);

// Waits for the child like wait_child. When stop is requested first, the
// child is killed (SIGKILL), reaped, and nothing is returned.
std::optional<int> wait_child_unless_stopped(pid_t pid, std::stop_token stop);

}  // namespace qm
