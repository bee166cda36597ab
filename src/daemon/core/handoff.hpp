#pragma once
// The update hand-off trigger: a one-shot, value-less signal that ends the run so that a
// replacement process can take over. Fired at most once, from any thread. And what a domain may
// ask of the stop sequence through it (StopRequests).
#include <atomic>
#include <memory>

#include "daemon/core/one_shot.hpp"

namespace velk {

class UpdateHandoff {
public:
    // The first call fires the trigger; later calls do nothing.
    void request() { fired_.fire(); }
    bool requested() const { return fired_.fired(); }
    // Marks the coming hand-off as the end of a completed self-update (rather than a plain restart).
    void mark_for_update() { for_update_.store(true); }
    bool for_update() const { return for_update_.load(); }

    // Completes once the trigger has fired (at once if it already has).
    boost::asio::awaitable<void> wait() { return fired_.wait(); }

private:
    OneShot fired_;
    std::atomic<bool> for_update_{false};
};

// That this run end (the update hand-off), that the end be a restart (the entry point then starts
// the daemon again: it reads `restart_requested` once the run is over), and that it end a
// completed self-update. Any thread.
class StopRequests {
public:
    explicit StopRequests(
        std::shared_ptr<std::atomic<bool>> restart_requested = std::make_shared<std::atomic<bool>>(false))
        : restart_(std::move(restart_requested)) {}

    // A caller wanting a replacement process asks for the restart first.
    void request_restart() { restart_->store(true); }
    void request_update_handoff() { handoff_.request(); }
    void mark_for_update() { handoff_.mark_for_update(); }

    bool restart_requested() const { return restart_->load(); }
    const UpdateHandoff& handoff() const { return handoff_; }
    UpdateHandoff& handoff() { return handoff_; }

private:
    std::shared_ptr<std::atomic<bool>> restart_;
    UpdateHandoff handoff_;
};

}  // namespace velk
