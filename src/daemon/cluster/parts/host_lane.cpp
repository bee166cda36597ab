/*
 * Runs queued coroutines one at a time on the host executor while the pushing side carries on.
 * push fills the queue and spawns drain when none is running; drain ends once the queue is empty,
 * and a later push starts another. mutex_ guards the queue and both flags, and signal_ brings a
 * waiting reader back to check them again.
 */
#include "daemon/cluster/parts/host_lane.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

HostLane::HostLane(asio::any_io_executor host, const asio::any_io_executor& reader, std::size_t capacity,
                   std::string peer, std::weak_ptr<const void> owner, TaskScope& tasks)
    : host_(std::move(host)),
      capacity_(capacity),
      peer_(std::move(peer)),
      owner_(std::move(owner)),
      tasks_(tasks),
      signal_(reader, 1) {}

asio::awaitable<void> HostLane::push(asio::awaitable<void> work) {
    // Room found here still stands when the lock is taken again below: the one reader alone
    // pushes, and drain only takes away.
    co_await wait_until(false);
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        start = !std::exchange(running_, true);
    }
    if (!start) co_return;
    // A request: the work in hand is let finish when the owner stops.
    auto draining = drain(shared_from_this());
    if (tasks_.spawn(host_, std::move(draining), TaskScope::Work::request)) co_return;
    std::lock_guard lock(mutex_);
    // No drain will run, so running_ must go back to false with the queue emptied, or idle would
    // wait forever.
    queue_.clear();  // the owner has stopped
    stop_running();
}

asio::awaitable<void> HostLane::idle() { co_await wait_until(true); }

asio::awaitable<void> HostLane::wait_until(bool want_idle) {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (want_idle ? !running_ : queue_.size() < capacity_) co_return;
            // Set under the same lock as the check, so no change slips in between; a signal sent
            // before the receive starts stays in the channel's one slot.
            reader_waits_ = true;
        }
        co_await signal_.async_receive(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<void> HostLane::drain(std::shared_ptr<HostLane> self) {
    const auto owner = self->owner_.lock();
    const auto stopped = self->tasks_.closed_flag();
    for (;;) {
        std::optional<asio::awaitable<void>> work;
        {
            std::lock_guard lock(self->mutex_);
            if (!owner || stopped()) self->queue_.clear();  // nothing left to do it for
            if (self->queue_.empty()) {
                self->stop_running();
                co_return;
            }
            // Taken out before it runs: with a capacity of 4, four can wait beside the one in
            // hand. running_ stays true meanwhile, so idle waits for that one too.
            work.emplace(std::move(self->queue_.front()));
            self->queue_.pop_front();
            self->wake_reader();
        }
        try {
            co_await std::move(*work);
        } catch (const std::exception& e) {
            log::warn(log_target::cluster_node, "peer message handling failed",
                      {{"peer", self->peer_}, {"error", e.what()}});
        }
    }
}

void HostLane::stop_running() {
    running_ = false;
    wake_reader();
}

void HostLane::wake_reader() {
    if (!std::exchange(reader_waits_, false)) return;
    signal_.try_send(boost::system::error_code{});
}

}  // namespace velk::cluster
