#include "daemon/cluster/parts/host_lane.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

HostLane::HostLane(asio::any_io_executor host, const asio::any_io_executor& reader, std::size_t capacity,
                   std::string peer, std::weak_ptr<const void> owner)
    : host_(std::move(host)), capacity_(capacity), peer_(std::move(peer)), owner_(std::move(owner)), signal_(reader, 1) {}

asio::awaitable<void> HostLane::push(asio::awaitable<void> work) {
    co_await wait_until(false);
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        start = !std::exchange(running_, true);
    }
    if (start) asio::co_spawn(host_, drain(shared_from_this()), asio::detached);
}

asio::awaitable<void> HostLane::idle() { co_await wait_until(true); }

asio::awaitable<void> HostLane::wait_until(bool want_idle) {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (want_idle ? !running_ : queue_.size() < capacity_) co_return;
            reader_waits_ = true;
        }
        co_await signal_.async_receive(asio::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<void> HostLane::drain(std::shared_ptr<HostLane> self) {
    const auto owner = self->owner_.lock();
    for (;;) {
        std::optional<asio::awaitable<void>> work;
        {
            std::lock_guard lock(self->mutex_);
            if (!owner) self->queue_.clear();  // nothing left to do it for
            if (self->queue_.empty()) {
                self->running_ = false;
                self->wake_reader();
                co_return;
            }
            work.emplace(std::move(self->queue_.front()));
            self->queue_.pop_front();
            self->wake_reader();
        }
        try {
            co_await std::move(*work);
        } catch (const std::exception& e) {
            log::warn(log_target::cluster_node, "peer message handling failed", {{"peer", self->peer_}, {"error", e.what()}});
        }
    }
}

void HostLane::wake_reader() {
    if (!std::exchange(reader_waits_, false)) return;
    signal_.try_send(boost::system::error_code{});
}

}  // namespace velk::cluster
