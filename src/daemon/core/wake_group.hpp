#pragma once
// The receivers of one broadcast whose owners run on one context wait for it together: a send
// wakes that context once, and it wakes each owner in turn, on the owner's own executor, instead
// of the sender waking every owner's thread one by one. One busy channel read by a hundred
// clients spread over a few threads then costs its sender a few wake-ups, not a hundred.
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "daemon/core/broadcast.hpp"

namespace velk {

class WakeGroup : public std::enable_shared_from_this<WakeGroup> {
public:
    explicit WakeGroup(asio::any_io_executor context)
        : context_(std::move(context)), channel_(std::make_shared<detail::WakeChannel>(context_, 1)) {}
    WakeGroup(const WakeGroup&) = delete;
    WakeGroup& operator=(const WakeGroup&) = delete;
    // The channel may still be listed by the broadcast; it must not hold a wait of ours.
    ~WakeGroup() { channel_->close(); }

    // The group of `rx`'s channel for an owner running on `owner` (a strand's context is that of
    // what it wraps).
    template <typename T>
    static std::shared_ptr<WakeGroup> of(BroadcastReceiver<T>& rx, const asio::any_io_executor& owner) {
        auto context = context_of(owner);
        return rx.template shared_on<WakeGroup>(context, [&] { return std::make_shared<WakeGroup>(context); });
    }

    // `wake` runs once, dispatched to `owner`, when `rx` can receive (soon when it already can).
    // `key` names the wake-up for disarm.
    template <typename T>
    void arm(BroadcastReceiver<T>& rx, const asio::any_io_executor& owner, const void* key,
             std::function<void()> wake) {
        std::lock_guard lock(mutex_);
        waiting_.push_back(Waiting{owner, key, std::move(wake)});
        // Asked for every owner, not only the first: another receiver of the group may be further
        // along than this one, and a wake-up it already has is then taken at once.
        rx.notify_when_ready(channel_, false);
        if (armed_) return;
        armed_ = true;
        channel_->async_receive(asio::bind_executor(context_, [weak = weak_from_this()](boost::system::error_code) {
            if (auto self = weak.lock()) self->fire();
        }));
    }

    // Drops the wake-up `key` while it has not come (its owner polls meanwhile). With none left
    // in the group, the broadcast no longer signals it: a send then costs this context no turn.
    template <typename T>
    void disarm(BroadcastReceiver<T>& rx, const void* key) {
        std::lock_guard lock(mutex_);
        std::erase_if(waiting_, [&](const Waiting& w) { return w.key == key; });
        if (waiting_.empty()) rx.forget_wake(channel_);
    }

private:
    struct Waiting {
        asio::any_io_executor owner;
        const void* key;
        std::function<void()> wake;
    };

    static asio::any_io_executor context_of(const asio::any_io_executor& owner) {
        if (const auto* strand = owner.target<asio::strand<asio::any_io_executor>>())
            return strand->get_inner_executor();
        if (const auto* strand = owner.target<asio::strand<asio::io_context::executor_type>>())
            return strand->get_inner_executor();
        return owner;
    }

    void fire() {
        std::vector<Waiting> woken;
        {
            std::lock_guard lock(mutex_);
            armed_ = false;
            woken.swap(waiting_);
        }
        // On the group's context: an owner's strand over it runs the wake-up right here.
        for (auto& w : woken) asio::dispatch(w.owner, std::move(w.wake));
    }

    const asio::any_io_executor context_;
    const std::shared_ptr<detail::WakeChannel> channel_;
    std::mutex mutex_;
    std::vector<Waiting> waiting_;
    bool armed_ = false;
};

}  // namespace velk
