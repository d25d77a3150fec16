// The process's own life: the termination signals, broken pipes, and ending
// without running static destructors.
#pragma once

#include <functional>
#include <thread>

namespace qm {

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it
// starts afterwards; call it first in main, before any thread exists. Child
// processes start with no signal blocked.
void block_termination_signals();

// Starts a thread that waits for SIGINT or SIGTERM (blocked beforehand with
// block_termination_signals) and calls on_signal with its number, once.
// The thread is detached.
void on_termination_signal(std::function<void(int signal)> on_signal);

// Ignores SIGPIPE for the whole process, so that a write to a pipe whose
// reader has gone fails with EPIPE instead of ending the process.
void ignore_broken_pipes();

// Ends the process with the given status after flushing the standard
// streams, without running static destructors: threads that are still
// running (request threads of the server) would otherwise see their objects
// destroyed beneath them.
[[noreturn]] void end_process(int status);

}  // namespace qm
