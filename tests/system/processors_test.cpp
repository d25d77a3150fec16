// The processors the program counts are those it may run on (Linux, where a
// process can be limited to some of them); a thread lowered below the rest
// of the process stays lowered, with the threads it starts, and the rest
// does not.
#if defined(__linux__)
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "system/processors.h"

namespace qm {
namespace {

// Limits the calling thread to its first allowed processor while it lives.
class OnOneProcessor {
public:
    OnOneProcessor() {
        CPU_ZERO(&saved_);
        if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) throw std::runtime_error("no affinity");
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &saved_)) {
                CPU_SET(cpu, &one);
                break;
            }
        if (sched_setaffinity(0, sizeof one, &one) != 0) throw std::runtime_error("cannot set affinity");
    }
    ~OnOneProcessor() { sched_setaffinity(0, sizeof saved_, &saved_); }

private:
    cpu_set_t saved_;
};

TEST(UsableProcessors, AreThoseOfTheAffinityMask) {
    const unsigned all = usable_processors();
    EXPECT_GE(all, 1u);
    EXPECT_LE(all, std::max(1u, std::thread::hardware_concurrency()));
    {
        OnOneProcessor one;
        EXPECT_EQ(usable_processors(), 1u);
    }
    EXPECT_EQ(usable_processors(), all);
}

int this_thread_nice() {
    return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}

TEST(LowerThreadPriority, LowersTheThreadAndThoseItStartsOnly) {
    const int before = this_thread_nice();
    int lowered = 0, started = 0;
    std::thread([&] {
        lower_thread_priority();
        lowered = this_thread_nice();
        std::thread([&] { started = this_thread_nice(); }).join();
    }).join();
    EXPECT_EQ(lowered, std::min(before + 10, 19));
    EXPECT_EQ(started, lowered);
    EXPECT_EQ(this_thread_nice(), before);
    int other = 0;
    std::thread([&] { other = this_thread_nice(); }).join();
    EXPECT_EQ(other, before);
}

}  // namespace
}  // namespace qm
#endif
