// Giving freed memory back once the program rests.
//
// The allocator keeps freed blocks for reuse (see allocator.h): while the
// program works, the next frame finds its pages already in place. The price
// is that the resident memory holds the high-water mark of the work, and the
// free blocks scattered among the kept ones grow with the mix of work over
// hours. A program that rests needs none of them: once the work has paused
// for a few seconds (longer than a user's pause between two moves of a
// slider, whose previews then still find their pages), every free page goes
// back to the system, and the next piece of work faults in only what it
// uses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace qm {

// Gives every free page of the heap back to the system now (with the GNU C
// library, and on macOS; nothing elsewhere).
void return_free_memory();

// Watches the work from a thread of its own and calls return_free_memory()
// once after each spell of work, when `work_begun` (a count that grows with
// every piece of work begun) has stood still and `working` has been false
// for `rest`.
class IdleMemoryTrim {
public:
    IdleMemoryTrim(std::function<std::uint64_t()> work_begun, std::function<bool()> working,
                   std::chrono::milliseconds rest = std::chrono::seconds(5));
    ~IdleMemoryTrim();
    IdleMemoryTrim(const IdleMemoryTrim&) = delete;
    IdleMemoryTrim& operator=(const IdleMemoryTrim&) = delete;

    // Ends the watching thread; the destructor does it too. Any number of
    // threads may call it at once.
    void stop();

    // Times memory was given back so far.
    std::uint64_t trims() const;

private:
    void watch();

    std::function<std::uint64_t()> work_begun_;
    std::function<bool()> working_;
    const std::chrono::milliseconds rest_;
    std::mutex stop_mutex_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::uint64_t trims_ = 0;
    std::thread thread_;  // started last
};

}  // namespace qm
