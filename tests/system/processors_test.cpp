// The processors the program counts are those it may run on (Linux, where a
// process can be limited to some of them).
#if defined(__linux__)
#include <sched.h>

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

}  // namespace
}  // namespace qm
#endif
