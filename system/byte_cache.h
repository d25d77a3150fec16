// A cache of values of any type under text keys, bounded by the bytes its
// values take, with the least recently used values leaving first, and made
// once however many callers ask for a missing value at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qm {

// Every kept value is charged the bytes its size function reports plus its
// key and a fixed share for the bookkeeping, and the charges of all kept
// values together never exceed the budget: a value that would take the total
// above it makes room by dropping the least recently used ones, and a value
// whose charge alone exceeds the budget is handed to its caller but not kept
// (a budget of 0 keeps nothing). Values handed out stay alive with their
// holders after the cache drops them.
//
// A caller asking for a key whose value another caller is making waits for
// that value instead of making it again (and receives the failure, when making
// it throws; a failed value is not kept). The cache's lock is held only for
// its bookkeeping, never while a value is made, so values of different keys
// are made at the same time.
//
// A key holds values of one type; asking for it with another type throws
// std::logic_error.
class ByteBoundedCache {
public:
    struct Stats {
        std::size_t bytes = 0;       // charges of the values kept
        std::size_t entries = 0;     // values kept
        std::uint64_t hits = 0;      // lookups answered by a kept value
        std::uint64_t joins = 0;     // lookups that waited for a value being made
        std::uint64_t made = 0;      // values made
        std::uint64_t evicted = 0;   // values dropped to stay within the budget
    };

    // The bookkeeping share every kept value is charged besides its bytes
    // and its key.
    static constexpr std::size_t ENTRY_OVERHEAD = 128;

    explicit ByteBoundedCache(std::size_t budget_bytes) : budget_(budget_bytes) {}
    ByteBoundedCache(const ByteBoundedCache&) = delete;
    ByteBoundedCache& operator=(const ByteBoundedCache&) = delete;

    std::size_t budget() const { return budget_; }

    // The value under key: the kept one (now the most recently used), the one
    // another caller is making, or a new one from make(), which returns a T;
    // size_of(const T&) gives its bytes.
    template <class T, class Make, class Size>
    std::shared_ptr<const T> get_or_make(const std::string& key, Make&& make, Size&& size_of) {
        Erased value = get_or_make_erased(key, typeid(T), [&]() -> Made {
            auto made = std::make_shared<const T>(make());
            const std::size_t bytes = size_of(*made);
            return {std::move(made), bytes};
        });
        return std::static_pointer_cast<const T>(std::move(value));
    }

    // Marks a kept value as the most recently used; nothing when none is kept.
    void touch(const std::string& key);

    // The keys of the kept values, the most recently used first.
    std::vector<std::string> keys() const;

    Stats stats() const;

private:
    using Erased = std::shared_ptr<const void>;
    using Made = std::pair<Erased, std::size_t>;

    struct Entry {
        std::type_index type;
        std::uint64_t ticket = 0;            // the making call's number
        std::shared_future<Erased> pending;  // while being made
        bool kept = false;
        Erased value;                        // once kept
        std::size_t charge = 0;
        std::list<const std::string*>::iterator place;  // in recency_, once kept
    };

    Erased get_or_make_erased(const std::string& key, std::type_index type,
                              const std::function<Made()>& make);
    // Drops least recently used values until the charges fit the budget;
    // the dropped values are moved out to be released outside the lock.
    void evict_to_budget(std::vector<Erased>& dropped);

    const std::size_t budget_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<const std::string*> recency_;  // kept values' keys, most recent first
    std::size_t bytes_ = 0;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t hits_ = 0, joins_ = 0, made_ = 0, evicted_ = 0;
};

}  // namespace qm
