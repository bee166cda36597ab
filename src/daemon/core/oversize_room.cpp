/*
 * Lends the room as a counted handle whose destruction frees it and wakes everyone queued. No
 * timer runs here: the hold time is looked at only inside when_free, so a waiter that queued early
 * must call again after cut_due for the cut to happen. Callbacks run with the mutex released, so
 * they may call back into the room.
 */
#include "daemon/core/oversize_room.hpp"

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"

namespace velk {

struct OversizeRoom::Turn {
    explicit Turn(std::shared_ptr<OversizeRoom> r) : room(std::move(r)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { room->give_back(); }
    const std::shared_ptr<OversizeRoom> room;
};

std::shared_ptr<OversizeRoom> OversizeRoom::make(std::shared_ptr<MemoryBudget> budget, Clock::duration hold) {
    return std::shared_ptr<OversizeRoom>(new OversizeRoom(std::move(budget), hold));
}

std::shared_ptr<void> OversizeRoom::try_turn(const void* holder, std::function<void()> cut) {
    {
        std::lock_guard lock(mutex_);
        if (taken_) return nullptr;
        taken_ = true;
        holder_ = holder;
        since_ = Clock::now();
        cut_ = std::move(cut);
    }
    return std::make_shared<Turn>(shared_from_this());
}

OversizeRoom::Clock::time_point OversizeRoom::cut_due() const {
    std::lock_guard lock(mutex_);
    return taken_ && cut_ ? since_ + hold_ : Clock::time_point::max();
}

bool OversizeRoom::taken() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

void OversizeRoom::when_free(const void* waiter, std::function<void()> wake) {
    std::function<void()> cut;
    bool free = false;
    {
        std::lock_guard lock(mutex_);
        free = !taken_;
        if (!free) {
            waiters_.push_back(std::move(wake));
            // Moving the callback out makes it run once per turn, after which cut_due reports no
            // deadline. With a hold of 20 s, a waiter at 19 s only queues and one at 20 s cuts.
            if (holder_ != waiter && Clock::now() - since_ >= hold_) cut = std::exchange(cut_, nullptr);
        }
    }
    if (free) {
        wake();
        return;
    }
    if (cut) {
        log::warn(log_target::server,
                  "cutting the holder of the daemon's room for one oversize item: held past its time while "
                  "another waits",
                  {{"held_secs", std::chrono::duration_cast<std::chrono::seconds>(hold_).count()}});
        cut();
    }
}

void OversizeRoom::give_back() {
    std::vector<std::function<void()>> woken;
    {
        std::lock_guard lock(mutex_);
        taken_ = false;
        holder_ = nullptr;
        cut_ = nullptr;
        woken.swap(waiters_);
    }
    // The turn is reserved for none of them: whoever calls try_turn first gets it.
    for (auto& wake : woken) wake();
}

}  // namespace velk
