/*
 * Looks up, makes and evicts the cached values. A lookup takes the lock once to find or register
 * an entry, runs the maker without the lock, then takes it again to publish the result. A pending
 * entry sits only in the map; a kept one is also in the recency list, whose order decides what
 * eviction drops first.
 */
#include "system/byte_cache.h"

#include <stdexcept>

namespace qm {

ByteBoundedCache::Erased ByteBoundedCache::get_or_make_erased(const std::string& key,
                                                              std::type_index type,
                                                              const std::function<Made()>& make) {
    std::promise<Erased> promise;
    std::uint64_t ticket = 0;
    {
        std::unique_lock lock(mutex_);
        auto it = entries_.find(key);
        if (it != entries_.end()) {
            Entry& entry = it->second;
            if (entry.type != type)
                throw std::logic_error("cache key " + key + " holds a value of another type");
            if (entry.kept) {
                recency_.splice(recency_.begin(), recency_, entry.place);
                ++hits_;
                return entry.value;
            }
            // The future is copied under the lock because the maker may clear or erase the entry
            // as soon as the lock is free. Waiting with the lock held would deadlock when making
            // fails, since the maker locks before it sets the exception.
            std::shared_future<Erased> pending = entry.pending;
            ++joins_;
            lock.unlock();
            return pending.get();  // the maker's value, or its failure
        }
        ticket = ++next_ticket_;
        Entry entry{type};
        entry.ticket = ticket;
        entry.pending = promise.get_future().share();
        entries_.emplace(key, std::move(entry));
        ++made_;
    }

    Made made;
    try {
        made = make();
    } catch (...) {
        {
            // The entry goes before the waiters hear of the failure, so a later caller makes the
            // value afresh.
            std::lock_guard lock(mutex_);
            auto it = entries_.find(key);
            if (it != entries_.end() && it->second.ticket == ticket) entries_.erase(it);
        }
        promise.set_exception(std::current_exception());
        throw;
    }
    promise.set_value(made.first);

    // A 1000-byte value under a 20-character key is charged 1000 + 20 + 128 = 1148.
    const std::size_t charge = made.second + key.size() + ENTRY_OVERHEAD;
    std::vector<Erased> dropped;  // released after the lock
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(key);
        if (it != entries_.end() && it->second.ticket == ticket) {
            if (charge > budget_) {
                entries_.erase(it);
            } else {
                Entry& entry = it->second;
                entry.kept = true;
                entry.value = made.first;
                entry.pending = {};
                entry.charge = charge;
                // The list points at the map's own key, whose address survives rehashing until the
                // entry is erased.
                recency_.push_front(&it->first);
                entry.place = recency_.begin();
                bytes_ += charge;
                evict_to_budget(dropped);
            }
        }
    }
    return made.first;
}

void ByteBoundedCache::evict_to_budget(std::vector<Erased>& dropped) {
    while (bytes_ > budget_ && !recency_.empty()) {
        // The key is read before its list node goes, and the node goes before the map entry that
        // owns the key.
        auto it = entries_.find(*recency_.back());
        recency_.pop_back();
        bytes_ -= it->second.charge;
        dropped.push_back(std::move(it->second.value));
        entries_.erase(it);
        ++evicted_;
    }
}

void ByteBoundedCache::touch(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    // An entry still being made has no place in the list to move.
    if (it != entries_.end() && it->second.kept)
        recency_.splice(recency_.begin(), recency_, it->second.place);
}

std::vector<std::string> ByteBoundedCache::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(recency_.size());
    for (const std::string* key : recency_) out.push_back(*key);
    return out;
}

ByteBoundedCache::Stats ByteBoundedCache::stats() const {
    std::lock_guard lock(mutex_);
    return {bytes_, recency_.size(), hits_, joins_, made_, evicted_};
}

}  // namespace qm
