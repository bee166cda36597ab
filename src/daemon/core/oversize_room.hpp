#pragma once
// The room a tree of budgets keeps for one item at a time larger than the budget it belongs to: a
// message being read that is larger than its connection may hold, an answer larger than its
// asker's share, a frame from a peer larger than the peer's. Its holder has its turn until the
// item goes. A holder that has had the turn longer than its time while another principal waits
// for it is cut (its connection or link ended), so that one that never reads keeps the turn from
// the others for that long at most.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "daemon/core/memory_budget.hpp"

namespace velk {

inline constexpr std::chrono::seconds kOversizeHold{20};

class OversizeRoom : public std::enable_shared_from_this<OversizeRoom> {
public:
    using Clock = std::chrono::steady_clock;

    // `budget`: where the item's bytes are taken from (the share kept for it).
    static std::shared_ptr<OversizeRoom> make(std::shared_ptr<MemoryBudget> budget,
                                              Clock::duration hold = kOversizeHold);
    OversizeRoom(const OversizeRoom&) = delete;
    OversizeRoom& operator=(const OversizeRoom&) = delete;

    const std::shared_ptr<MemoryBudget>& budget() const { return budget_; }
    // How long a holder has the turn before it may be cut.
    Clock::duration hold_time() const { return hold_; }

    // The turn, for `holder` (the budget of the principal it holds for), given back when the
    // last copy goes; none while another has it. `cut` ends the holder.
    std::shared_ptr<void> try_turn(const void* holder, std::function<void()> cut);
    // `waiter` waits for the turn: its holder is cut once past its time, when it holds for
    // another principal. Runs `wake` once the turn is given back (at once when it is free).
    void when_free(const void* waiter, std::function<void()> wake);
    bool taken() const;
    // When its holder may be cut (none while it is free).
    Clock::time_point cut_due() const;

private:
    struct Turn;
    OversizeRoom(std::shared_ptr<MemoryBudget> budget, Clock::duration hold)
        : budget_(std::move(budget)), hold_(hold) {}
    void give_back();

    const std::shared_ptr<MemoryBudget> budget_;
    const Clock::duration hold_;
    mutable std::mutex mutex_;
    bool taken_ = false;
    const void* holder_ = nullptr;
    Clock::time_point since_{};
    std::function<void()> cut_;
    std::vector<std::function<void()>> waiters_;
};

}  // namespace velk
