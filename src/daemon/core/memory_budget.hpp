#pragma once
// Bytes the daemon holds on someone's behalf (a client connection, a principal, a peer, the
// viewers of every session), taken from a budget before the work that makes them. Budgets form a
// tree: a connection's draws from its principal's, which draws from the daemon's, and a taking is
// granted at every level or at none. No level gives past its capacity.
//
// A budget may keep room of its own (its reserve): taken from the levels above when it is made,
// it is what its holder may hold whatever the others hold (a reply, a keystroke, the first piece
// of a message). What it holds past its reserve is taken from the levels above as any taking is.
// A level shared by many may keep headroom that only a light holder takes (one that holds, the
// taking with it, kLightHolder at most): holders whose unread answers fill the level leave room
// for those who read what they are sent.
//
// An item larger than the budget it belongs to is held, one at a time in the whole tree, in the
// room the tree's root keeps for it (oversize_room.hpp, room_wait.hpp).
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velk {

class OversizeRoom;

class MemoryBudget : public std::enable_shared_from_this<MemoryBudget> {
public:
    static constexpr std::size_t kLightHolder = 1u << 20;

    // A budget of `capacity` bytes, below `parent` when there is one.
    static std::shared_ptr<MemoryBudget> make(std::string name, std::size_t capacity,
                                              std::shared_ptr<MemoryBudget> parent = nullptr);
    // The same, with `reserve` bytes of its own taken from the levels above now: nothing when
    // they have no room for them.
    static std::shared_ptr<MemoryBudget> make_reserved(std::string name, std::size_t capacity, std::size_t reserve,
                                                       std::shared_ptr<MemoryBudget> parent);
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;
    ~MemoryBudget();

    // `bytes` at every level, or nothing when a level has no room for them.
    bool try_take(std::size_t bytes);
    // As much of `bytes` as every level has room for: what was taken. For slack, which is worth
    // having in part.
    std::size_t take_up_to(std::size_t bytes);
    // `bytes` at every level whatever the room: bytes in hand that must be counted (a pushed
    // event, a refusal), which the levels then count before anything else is taken.
    void force_take(std::size_t bytes);
    void give_back(std::size_t bytes);

    // Whether a taking of `bytes` would be granted now at every level.
    bool has_room(std::size_t bytes = 1) const { return full_level(bytes) == nullptr; }
    // The first level from this one up with no room for `bytes` (nothing when all have room).
    const MemoryBudget* full_level(std::size_t bytes) const;
    // Runs `wake` once, on whichever thread gives bytes back, the next time the level that has
    // no room for `bytes` is given back bytes (at once when every level has room already).
    void when_room(std::function<void()> wake, std::size_t bytes = 1);

    std::size_t used() const { return used_.load(std::memory_order_relaxed); }
    // All this level was given back since it was made: a drain shows in it even where another
    // taking filled the room again before a waiter looked.
    std::size_t given_back() const { return given_back_.load(std::memory_order_relaxed); }
    std::size_t capacity() const { return capacity_; }
    std::size_t reserve() const { return reserve_; }
    // The most this level held at once since it was made or the mark last reset.
    std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }
    void reset_peak() { peak_.store(used(), std::memory_order_relaxed); }
    const std::string& name() const { return name_; }
    const std::shared_ptr<MemoryBudget>& parent() const { return parent_; }

    // The room the tree keeps for one item larger than the budget it belongs to (its root's);
    // none in a tree that keeps none.
    std::shared_ptr<OversizeRoom> oversize() const;
    // Set once on a root, before anything is taken below it; its owner keeps it (its budget is
    // one of the root's).
    void keep_oversize(const std::shared_ptr<OversizeRoom>& room) { oversize_ = room; }
    // Set once, before anything is taken: what of this level only light holders take.
    void keep_headroom(std::size_t bytes) { headroom_ = bytes; }

private:
    MemoryBudget(std::string name, std::size_t capacity, std::size_t reserve, std::shared_ptr<MemoryBudget> parent);
    // What holding `held` here takes of the levels above, beside the reserve they hold already.
    std::size_t above(std::size_t held) const { return held > reserve_ ? held - reserve_ : 0; }
    // What this level may hold with a taking of a holder that is `light`, or not.
    std::size_t limit(bool light) const { return light ? capacity_ : capacity_ - std::min(headroom_, capacity_); }
    // A taking of `bytes` by the holder of this budget: a light one while it holds little.
    bool light_with(std::size_t bytes) const { return used() + bytes <= kLightHolder; }
    bool take(std::size_t bytes, bool light);
    const MemoryBudget* full_level(std::size_t bytes, bool light) const;
    // This level alone: a level with a reserve changes under its lock, the others by exchange.
    bool take_here(std::size_t bytes, bool light, std::size_t& up);
    std::size_t give_here(std::size_t bytes);
    void note_peak(std::size_t held);
    // What every level from here up has room for at most.
    std::size_t room() const;
    void wake_waiters();

    const std::string name_;
    const std::size_t capacity_;
    const std::size_t reserve_;
    std::size_t headroom_ = 0;
    const std::shared_ptr<MemoryBudget> parent_;
    std::weak_ptr<OversizeRoom> oversize_;
    std::atomic<std::size_t> used_{0};
    std::atomic<std::size_t> peak_{0};
    std::atomic<std::size_t> given_back_{0};
    std::atomic<std::size_t> waiting_{0};
    // Guards `used_` of a level with a reserve: one holder's, so uncontended.
    std::mutex level_mutex_;
    std::mutex waiters_mutex_;
    std::vector<std::function<void()>> waiters_;
};

// Bytes taken from a budget, given back when it goes.
class MemoryHold {
public:
    MemoryHold() = default;
    // Takes nothing itself: `bytes` were taken from `budget` already. `turn`: what it holds
    // besides, given up with its last part (the oversize room's turn).
    MemoryHold(std::shared_ptr<MemoryBudget> budget, std::size_t bytes, std::shared_ptr<void> turn = nullptr)
        : budget_(std::move(budget)), bytes_(bytes), turn_(std::move(turn)) {}
    MemoryHold(MemoryHold&& other) noexcept;
    MemoryHold& operator=(MemoryHold&& other) noexcept;
    MemoryHold(const MemoryHold&) = delete;
    MemoryHold& operator=(const MemoryHold&) = delete;
    ~MemoryHold() { reset(); }

    // Holds `bytes` from now on: more are taken whatever the room (bytes in hand), fewer are
    // given back.
    void resize(std::size_t bytes);
    // More, only if every level has room for them.
    bool try_grow(std::size_t more);
    // `bytes` of it (at most all of it) as a hold of their own, of the same budget and turn.
    MemoryHold split(std::size_t bytes);
    // What is held for as long as it is, and its parts are (a hold of another budget that
    // limits what is held for the same purpose).
    void keep_with(std::shared_ptr<void> other) { with_ = std::move(other); }
    void reset();
    std::size_t bytes() const { return bytes_; }
    const std::shared_ptr<MemoryBudget>& budget() const { return budget_; }
    // Held in the room for an item larger than its holder's budget.
    bool oversize() const { return turn_ != nullptr; }
    explicit operator bool() const { return budget_ != nullptr; }

private:
    std::shared_ptr<MemoryBudget> budget_;
    std::size_t bytes_ = 0;
    std::shared_ptr<void> turn_;
    std::shared_ptr<void> with_;
};

}  // namespace velk
