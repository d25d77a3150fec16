/*
 * Hands free heap pages back to the system after work pauses, using a thread that polls two
 * callbacks. mutex_ guards the stop flag and the trim count, and the condition variable lets
 * stop() cut a wait short.
 */
#include "system/memory_trim.h"

#include <algorithm>
#include <cstdlib>  // defines __GLIBC__ with the GNU C library

#if defined(__GLIBC__)
#include <malloc.h>
#elif defined(__APPLE__)
#include <malloc/malloc.h>
#endif

namespace qm {

void return_free_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#elif defined(__APPLE__)
    malloc_zone_pressure_relief(nullptr, 0);
#endif
}

IdleMemoryTrim::IdleMemoryTrim(std::function<std::uint64_t()> work_begun,
                               std::function<bool()> working, std::chrono::milliseconds rest)
    : work_begun_(std::move(work_begun)),
      working_(std::move(working)),
      rest_(rest),
      thread_([this] { watch(); }) {}

IdleMemoryTrim::~IdleMemoryTrim() { stop(); }

// stop_mutex_ is held through the join, so a second caller waits and then finds nothing to join.
// mutex_ is released before it, because the watcher needs that lock to leave its loop.
void IdleMemoryTrim::stop() {
    // Programs stop from a signal's thread and from their own at once.
    std::lock_guard stopping(stop_mutex_);
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::uint64_t IdleMemoryTrim::trims() const {
    std::lock_guard lock(mutex_);
    return trims_;
}

void IdleMemoryTrim::watch() {
    using Clock = std::chrono::steady_clock;
    // Looked at a few times within each rest.
    const auto look = std::max(std::chrono::milliseconds(10), rest_ / 4);
    std::uint64_t seen = work_begun_();
    auto quiet_since = Clock::now();
    bool worked = false;  // since the last trim
    std::unique_lock lock(mutex_);
    // With a rest of 5 s this wakes every 1.25 s, or at once when stopping.
    while (!wake_.wait_for(lock, look, [&] { return stopping_; })) {
        // The callbacks and the trim run unlocked, so trims() is not held up by them.
        lock.unlock();
        const std::uint64_t begun = work_begun_();
        const bool busy = working_();
        // Work that began and ended between two looks shows only in the count.
        if (busy || begun != seen) {
            seen = begun;
            worked = true;
            quiet_since = Clock::now();
        } else if (worked && Clock::now() - quiet_since >= rest_) {
            return_free_memory();
            worked = false;
            lock.lock();
            ++trims_;
            continue;
        }
        lock.lock();
    }
}

}  // namespace qm
