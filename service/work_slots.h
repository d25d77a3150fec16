// A fixed number of places for heavy work. A caller beyond them waits for a
// place, in the order of arrival, instead of starting its work at once: the
// memory and processors that the work takes stay bounded however many
// requests come in together.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qm {

class WorkSlots {
public:
    explicit WorkSlots(int count) : count_(std::max(1, count)), free_(count_) {}
    WorkSlots(const WorkSlots&) = delete;
    WorkSlots& operator=(const WorkSlots&) = delete;

    // A place, given back when it ends.
    class Slot {
    public:
        explicit Slot(WorkSlots& slots) : slots_(&slots) {}
        Slot(Slot&& other) noexcept : slots_(other.slots_) { other.slots_ = nullptr; }
        Slot& operator=(Slot&&) = delete;
        ~Slot() {
            if (slots_) slots_->give_back();
        }

    private:
        WorkSlots* slots_;
    };

    // Waits until a place is free and every earlier caller has had one.
    [[nodiscard]] Slot take() {
        std::unique_lock lock(mutex_);
        const std::uint64_t ticket = next_ticket_++;
        turn_.wait(lock, [&] { return ticket == serving_ && free_ > 0; });
        ++serving_;
        --free_;
        // The next in line may find a place free too.
        turn_.notify_all();
        return Slot(*this);
    }

    // Callers waiting for a place now.
    std::uint64_t waiting() {
        std::lock_guard lock(mutex_);
        return next_ticket_ - serving_;
    }

    // Places asked for so far, and whether any is taken or asked for now.
    std::uint64_t asked() {
        std::lock_guard lock(mutex_);
        return next_ticket_;
    }
    bool busy() {
        std::lock_guard lock(mutex_);
        return free_ < count_ || next_ticket_ != serving_;
    }

private:
    void give_back() {
        {
            std::lock_guard lock(mutex_);
            ++free_;
        }
        turn_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable turn_;
    const int count_;
    int free_;
    std::uint64_t next_ticket_ = 0;  // of the next caller
    std::uint64_t serving_ = 0;      // the ticket whose turn it is
};

}  // namespace qm
