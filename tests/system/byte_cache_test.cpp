// The byte-bounded cache: its budget, the order in which values leave, failed
// and oversized values, and one making per key however many callers ask.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "system/byte_cache.h"

namespace qm::test {
namespace {

constexpr std::size_t OVERHEAD = ByteBoundedCache::ENTRY_OVERHEAD;

// The charge of a value of `bytes` under a one-letter key.
constexpr std::size_t charge(std::size_t bytes) { return bytes + 1 + OVERHEAD; }

std::size_t length(const std::string& s) { return s.size(); }

// Gets key with a value of `bytes` bytes, counting the makings.
std::shared_ptr<const std::string> get(ByteBoundedCache& cache, const std::string& key,
                                       std::size_t bytes, int* made = nullptr) {
    return cache.get_or_make<std::string>(
        key,
        [&] {
            if (made) ++*made;
            return std::string(bytes, key[0]);
        },
        length);
}

TEST(ByteBoundedCache, KeepsWithinItsBudgetDroppingTheLeastRecentlyUsed) {
    ByteBoundedCache cache(3 * charge(100));
    int made = 0;
    get(cache, "a", 100, &made);
    get(cache, "b", 100, &made);
    get(cache, "c", 100, &made);
    EXPECT_EQ(cache.stats().bytes, 3 * charge(100));
    get(cache, "a", 100, &made);  // a hit: now the most recent
    EXPECT_EQ(made, 3);
    get(cache, "d", 100, &made);  // b leaves
    EXPECT_EQ(cache.keys(), (std::vector<std::string>{"d", "a", "c"}));
    cache.touch("c");
    cache.touch("b");  // not kept: nothing happens
    get(cache, "e", 150, &made);  // a and d leave: c was touched
    EXPECT_EQ(cache.keys(), (std::vector<std::string>{"e", "c"}));
    const auto stats = cache.stats();
    EXPECT_EQ(stats.bytes, charge(150) + charge(100));
    EXPECT_EQ(stats.entries, 2u);
    EXPECT_EQ(stats.hits, 1u);
    EXPECT_EQ(stats.made, 5u);
    EXPECT_EQ(stats.evicted, 3u);
    EXPECT_LE(stats.bytes, cache.budget());
}

TEST(ByteBoundedCache, HandsOutButDoesNotKeepWhatExceedsTheBudget) {
    for (std::size_t budget : {std::size_t{0}, charge(10)}) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        ByteBoundedCache cache(budget);
        int made = 0;
        get(cache, "s", 10, &made);
        auto big = get(cache, "b", 11, &made);
        EXPECT_EQ(*big, std::string(11, 'b'));
        get(cache, "b", 11, &made);
        EXPECT_EQ(made, 3);  // the large value is made again
        EXPECT_EQ(cache.keys(), budget == 0 ? std::vector<std::string>{} : std::vector<std::string>{"s"});
        EXPECT_LE(cache.stats().bytes, budget);
    }
}

TEST(ByteBoundedCache, KeepsNoFailureAndRefusesAnotherTypeUnderAKey) {
    ByteBoundedCache cache(1 << 20);
    auto failing = [] () -> std::string { throw std::runtime_error("cannot"); };
    EXPECT_THROW(cache.get_or_make<std::string>("f", failing, length), std::runtime_error);
    EXPECT_TRUE(cache.keys().empty());
    int made = 0;
    EXPECT_EQ(*get(cache, "f", 3, &made), "fff");  // made anew
    EXPECT_EQ(made, 1);
    EXPECT_THROW(cache.get_or_make<int>("f", [] { return 1; }, [](int) { return sizeof(int); }),
                 std::logic_error);
}

// While one caller makes a value, a second caller of the same key waits for
// it, and callers of other keys are served: the maker holds no lock.
TEST(ByteBoundedCache, MakesAMissingValueOnceForAllCallersAndOthersMeanwhile) {
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the making fails" : "the making succeeds");
        ByteBoundedCache cache(1 << 20);
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> making{false};
        std::atomic<int> makings{0};
        auto slow = [&]() -> std::string {
            ++makings;
            making = true;
            released.wait();
            if (fails) throw std::runtime_error("cannot");
            return "slow";
        };
        auto first = std::async(std::launch::async, [&] { return cache.get_or_make<std::string>("k", slow, length); });
        while (!making) std::this_thread::yield();

        // Another key is made and found while "k" is being made.
        int other = 0;
        EXPECT_EQ(*get(cache, "o", 2, &other), "oo");
        EXPECT_EQ(*get(cache, "o", 2, &other), "oo");
        EXPECT_EQ(other, 1);

        auto second = std::async(std::launch::async, [&] { return cache.get_or_make<std::string>("k", slow, length); });
        while (cache.stats().joins < 1) std::this_thread::yield();
        release.set_value();
        if (fails) {
            EXPECT_THROW(first.get(), std::runtime_error);
            EXPECT_THROW(second.get(), std::runtime_error);
            EXPECT_EQ(cache.keys(), std::vector<std::string>{"o"});
        } else {
            const auto a = first.get();
            const auto b = second.get();
            EXPECT_EQ(a.get(), b.get());  // the same value, made once
            EXPECT_EQ(*a, "slow");
        }
        EXPECT_EQ(makings, 1);
    }
}

TEST(ByteBoundedCache, ManyThreadsStayWithinTheBudget) {
    ByteBoundedCache cache(10 * charge(1000));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 400; ++i) {
                const std::string key(1, static_cast<char>('a' + (i * 7 + t) % 26));
                const auto value = get(cache, key, 1000);
                ASSERT_EQ(*value, std::string(1000, key[0]));
                ASSERT_LE(cache.stats().bytes, cache.budget());
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(cache.stats().entries, 10u);
}

}  // namespace
}  // namespace qm::test
