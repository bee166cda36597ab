#pragma once
// The update hand-off trigger: a one-shot, value-less signal that ends the run so that a
// replacement process can take over. Fired at most once, from any thread.
#include <atomic>

#include "daemon/core/one_shot.hpp"

namespace velk {

class UpdateHandoff {
public:
    // request_update_handoff: the first call fires the trigger; later calls do nothing.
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

}  // namespace velk
