#pragma once
// The update hand-off trigger: a one-shot, value-less signal that ends the run so that a
// replacement process can take over. Fired at most once, from any thread.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>
#include <mutex>

namespace velk {

class UpdateHandoff {
public:
    UpdateHandoff() = default;

    // request_update_handoff: the first call fires the trigger; later calls do nothing.
    void request();
    bool requested() const { return fired_.load(); }

    // Completes once the trigger has fired (at once if it already has).
    boost::asio::awaitable<void> wait();

private:
    std::atomic<bool> fired_{false};
    std::mutex mutex_;
    std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters_;
};

}  // namespace velk
