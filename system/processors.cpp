/*
 * Counts the processors open to the process and lets a thread yield to others, with system calls
 * chosen at compile time.
 */
#include "system/processors.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#elif defined(__APPLE__)
#include <sys/resource.h>
#endif

namespace qm {

unsigned usable_processors() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    // The standard call may return 0 when the count is unknown.
    return std::max(1u, std::thread::hardware_concurrency());
}

void lower_thread_priority() {
#if defined(__linux__)
    // A thread's nice value is its own on Linux, named by its thread id.
    const auto thread = static_cast<id_t>(syscall(SYS_gettid));
    // A nice value of -1 is valid, so only errno, cleared first, tells failure. From 0 the thread
    // goes to 10, from 15 to 19.
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, thread);
    if (errno == 0) setpriority(PRIO_PROCESS, thread, std::min(now + 10, 19));
#elif defined(__APPLE__)
    setpriority(PRIO_DARWIN_THREAD, 0, PRIO_DARWIN_BG);
#endif
}

}  // namespace qm
