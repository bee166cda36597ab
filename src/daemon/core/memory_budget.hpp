#pragma once
// Bytes the daemon holds on someone's behalf (a client connection, a principal, a peer, the
// viewers of every session), taken from a budget before the work that makes them. Budgets form a
// tree: a connection's draws from its principal's, which draws from the daemon's, and a taking is
// granted at every level or at none. A level that holds nothing grants a taking of any size, so
// one answer larger than a level still goes through, alone.
#include "util/awaitable.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velk {

class MemoryBudget : public std::enable_shared_from_this<MemoryBudget> {
public:
    using Clock = std::chrono::steady_clock;

    // A budget of `capacity` bytes, below `parent` when there is one.
    static std::shared_ptr<MemoryBudget> make(std::string name, std::size_t capacity,
                                              std::shared_ptr<MemoryBudget> parent = nullptr);
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    // `bytes` at every level, or nothing when a level has no room for them. `besides`, here and
    // below, is held already by the one asking (a request's own message) and is judged as if it
    // were not: what it holds must not stand in the way of what it needs next.
    bool try_take(std::size_t bytes, std::size_t besides = 0);
    // As much of `bytes` as every level has room for (no level gives past its capacity): what
    // was taken. For slack, which is worth having in part.
    std::size_t take_up_to(std::size_t bytes);
    // `bytes` at every level whatever the room: what must be held (a reply to a change made,
    // a message already in hand), which the levels then count before anything else is taken.
    void force_take(std::size_t bytes);
    void give_back(std::size_t bytes);
    // Waits until `bytes` can be taken at every level, and takes them; false (nothing taken)
    // once `deadline` has passed or the wait was cancelled.
    boost::asio::awaitable<bool> take(std::size_t bytes, Clock::time_point deadline, std::size_t besides = 0);

    // Whether a taking of `bytes` would be granted now at every level.
    bool has_room(std::size_t bytes = 1) const;
    // The same, or this level holding less than `floor`: what one holder may always have,
    // however full the levels above are (the others' doing, not its own).
    bool has_room_or_floor(std::size_t floor, std::size_t besides = 0) const;
    // Runs `wake` once, on whichever thread gives bytes back, the next time this level or one
    // above it is given back bytes while `wake` waits (right away when there is room already for
    // `bytes`).
    void when_room(std::function<void()> wake, std::size_t bytes = 1);

    std::size_t used() const { return used_.load(std::memory_order_relaxed); }
    // All this level was given back since it was made: a drain shows in it even where another
    // taking filled the room again before a waiter looked.
    std::size_t given_back() const { return given_back_.load(std::memory_order_relaxed); }
    std::size_t capacity() const { return capacity_; }
    // The most this level held at once since it was made or the mark last reset.
    std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }
    void reset_peak() { peak_.store(used(), std::memory_order_relaxed); }
    const std::string& name() const { return name_; }
    const std::shared_ptr<MemoryBudget>& parent() const { return parent_; }
    // The first level from this one up with no room for `bytes` (nothing when all have room).
    const MemoryBudget* full_level(std::size_t bytes, std::size_t besides = 0) const;

private:
    MemoryBudget(std::string name, std::size_t capacity, std::shared_ptr<MemoryBudget> parent);
    // One taking of nearly all of a level or more passes once the level holds little else: larger
    // than the level it could never pass, and the few bytes others keep for long (a reply, a ping)
    // would keep one of all of it out for as long.
    bool fits(std::size_t held, std::size_t bytes, std::size_t besides = 0) const {
        held -= std::min(held, besides);
        return held + bytes <= capacity_ || (bytes > capacity_ - capacity_ / 8 && held <= capacity_ / 8);
    }
    void add(std::size_t bytes);
    void wake_waiters();

    const std::string name_;
    const std::size_t capacity_;
    const std::shared_ptr<MemoryBudget> parent_;
    std::atomic<std::size_t> used_{0};
    std::atomic<std::size_t> peak_{0};
    std::atomic<std::size_t> given_back_{0};
    std::atomic<std::size_t> waiting_{0};
    std::mutex mutex_;
    std::vector<std::function<void()>> waiters_;
};

// Bytes taken from a budget, given back when it goes.
class MemoryHold {
public:
    MemoryHold() = default;
    // Takes nothing itself: `bytes` were taken from `budget` already.
    MemoryHold(std::shared_ptr<MemoryBudget> budget, std::size_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
    MemoryHold(MemoryHold&& other) noexcept;
    MemoryHold& operator=(MemoryHold&& other) noexcept;
    MemoryHold(const MemoryHold&) = delete;
    MemoryHold& operator=(const MemoryHold&) = delete;
    ~MemoryHold() { reset(); }

    // Holds `bytes` from now on: more are taken whatever the room, fewer are given back.
    void resize(std::size_t bytes);
    // More, only if there is room for them.
    bool try_grow(std::size_t more);
    // `more` that were taken from the budget already (by a wait for them).
    void add_taken(std::size_t more) { bytes_ += more; }
    void reset();
    std::size_t bytes() const { return bytes_; }
    const std::shared_ptr<MemoryBudget>& budget() const { return budget_; }
    explicit operator bool() const { return budget_ != nullptr; }

private:
    std::shared_ptr<MemoryBudget> budget_;
    std::size_t bytes_ = 0;
};

// Takes `bytes` from `budget` (waiting until `deadline`): the hold, or an empty one when the
// wait ran out.
boost::asio::awaitable<MemoryHold> hold_memory(std::shared_ptr<MemoryBudget> budget, std::size_t bytes,
                                               MemoryBudget::Clock::time_point deadline);

}  // namespace velk
