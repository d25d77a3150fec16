/*
 * Hands termination signals to a waiting thread and controls how the process ends. Block the
 * signals before starting other threads, or one of them may receive the signal instead of sigwait.
 */
#include "system/process_control.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace qm {
namespace {

sigset_t termination_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void block_termination_signals() {
    const sigset_t set = termination_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void on_termination_signal(std::function<void(int)> on_signal) {
    std::thread([on_signal = std::move(on_signal)] {
        const sigset_t set = termination_signals();
        int signal = 0;
        while (sigwait(&set, &signal) != 0) {
        }
        // Runs on an ordinary thread, not in a signal handler, so the callback may lock and
        // allocate.
        on_signal(signal);
    }).detach();
}

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

void end_process(int status) {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // Runs no exit handlers, hence the explicit flushes above.
    std::_Exit(status);
}

}  // namespace qm
