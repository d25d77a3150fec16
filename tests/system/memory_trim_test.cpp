// Giving freed memory back at rest: once after each spell of work, never
// while work is under way, and the pages really go back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "system/allocator.h"
#include "system/memory_trim.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Waits up to 5 s for the count to reach n.
bool reaches(const IdleMemoryTrim& trim, std::uint64_t n) {
    for (int i = 0; i < 500 && trim.trims() < n; ++i) std::this_thread::sleep_for(10ms);
    return trim.trims() == n;
}

TEST(IdleMemoryTrim, GivesBackOnceAfterEachSpellOfWorkAndNeverDuringOne) {
    std::atomic<std::uint64_t> begun{0};
    std::atomic<bool> working{false};
    IdleMemoryTrim trim([&] { return begun.load(); }, [&] { return working.load(); }, 40ms);

    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(trim.trims(), 0u) << "nothing was done, nothing to give back";

    ++begun;  // a short piece of work, begun and ended between two looks
    EXPECT_TRUE(reaches(trim, 1));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(trim.trims(), 1u) << "once per spell of work";

    working = true;  // a long piece of work (a render)
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(trim.trims(), 1u) << "not while work is under way";
    working = false;
    EXPECT_TRUE(reaches(trim, 2));

    trim.stop();
    ++begun;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(trim.trims(), 2u) << "nothing after stop";
}

// Programs stop from a signal's thread and from their own at once.
TEST(IdleMemoryTrim, StopsFromSeveralThreadsAtOnce) {
    for (int round = 0; round < 20; ++round) {
        std::atomic<std::uint64_t> begun{1};
        IdleMemoryTrim trim([&] { return begun.load(); }, [] { return false; }, 10ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 4 * 10));
        std::thread other([&] { trim.stop(); });
        trim.stop();
        other.join();
    }
}

#if defined(__GLIBC__)
long resident_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// The allocator as the programs set it keeps freed blocks among kept ones;
// giving back returns their pages.
TEST(ReturnFreeMemory, GivesBackFreeBlocksAmongKeptOnes) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator keeps freed memory in quarantine";
#endif
    tune_allocator();
    constexpr std::size_t BLOCK = 1 << 20;
    std::vector<char*> blocks;
    for (int i = 0; i < 256; ++i) {
        blocks.push_back(static_cast<char*>(std::malloc(BLOCK)));
        std::memset(blocks.back(), i, BLOCK);
    }
    // Every other block freed: the free ones lie between kept ones, where
    // the heap's top cannot shrink.
    for (std::size_t i = 0; i < blocks.size(); i += 2) {
        std::free(blocks[i]);
        blocks[i] = nullptr;
    }
    const long before = resident_kb();
    return_free_memory();
    const long after = resident_kb();
    EXPECT_LT(after, before - 64 * 1024) << before << " KiB before, " << after << " KiB after";
    for (char* block : blocks) std::free(block);
}
#endif

}  // namespace
}  // namespace qm
