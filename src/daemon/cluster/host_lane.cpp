#include "daemon/cluster/host_lane.hpp"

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

asio::awaitable<void> HostLane::push(asio::awaitable<void> work, bool answers) {
    co_await wait_until(Until::room);
    bool start = false;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        ++queued_;
        if (answers) last_answers_ = queued_;
        start = !std::exchange(running_, true);
    }
    if (start) asio::co_spawn(host_, drain(shared_from_this()), asio::detached);
}

bool HostLane::busy() {
    std::lock_guard lock(mutex_);
    return running_;
}

asio::awaitable<void> HostLane::answered() { co_await wait_until(Until::answered); }

asio::awaitable<void> HostLane::wait_until(Until until) {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (until == Until::room ? queue_.size() < capacity_ : done_ >= last_answers_) co_return;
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
            if (!owner) {
                // Nothing left to do it for.
                self->queue_.clear();
                self->done_ = self->queued_;
            }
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
        {
            std::lock_guard lock(self->mutex_);
            ++self->done_;
            self->wake_reader();
        }
    }
}

void HostLane::wake_reader() {
    if (!std::exchange(reader_waits_, false)) return;
    signal_.try_send(boost::system::error_code{});
}

}  // namespace velk::cluster
