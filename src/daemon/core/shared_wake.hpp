#pragma once
// One wake-up channel for the watchers of a broadcast that run on one loop of one thread (a
// session's capture and agent-idle monitor): a wake-up wakes each that waits, on that loop. A
// channel is two hundred bytes, and every idle session held one for each of its watchers.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

#include "daemon/core/broadcast.hpp"

namespace velk {

class SharedWake {
public:
    // What waits for a wake-up; held while it waits.
    class Waiter {
    public:
        virtual void woken() = 0;

    protected:
        ~Waiter() = default;
    };

    explicit SharedWake(const asio::any_io_executor& loop) : channel_(loop, 1) {}
    SharedWake(const SharedWake&) = delete;
    SharedWake& operator=(const SharedWake&) = delete;

    // What a receiver lists with notify_when_ready, as a wake-up it does not own: when one
    // watcher's receiver ends, the others may still wait on it.
    static std::shared_ptr<detail::WakeChannel> channel(const std::shared_ptr<SharedWake>& wake) {
        return {wake, &wake->channel_};
    }

    // On the loop: `waiter` is woken by the next wake-up. Asked before the receiver lists the
    // channel, so that a wake-up the listing sends at once finds it waiting.
    static void wait(const std::shared_ptr<SharedWake>& wake, std::shared_ptr<Waiter> waiter) {
        auto& self = *wake;
        for (auto& slot : self.waiting_)
            if (slot == waiter) return;
        bool placed = false;
        for (auto& slot : self.waiting_)
            if (!slot) {
                slot = std::move(waiter);
                placed = true;
                break;
            }
        if (!placed) throw std::logic_error("a shared wake-up has room for two waiters");
        if (self.receiving_ != 0) return;
        self.receives_ += 2;
        const auto receive = self.receiving_ = self.receives_;
        self.channel_.async_receive([wake, receive](boost::system::error_code ec) {
            // A receive that the last cancel ended, or that came in after it, is not the one
            // that waits now.
            if (wake->receiving_ == receive) wake->receiving_ = 0;
            if (ec) return;
            auto woken = std::exchange(wake->waiting_, {});
            for (auto& w : woken)
                if (w) w->woken();
        });
    }

    // On the loop: `waiter` waits no more. It is let go on a later turn (it may be what runs now);
    // with no waiter left the receive ends, and with it what holds this.
    void cancel(const Waiter* waiter) {
        for (auto& slot : waiting_) {
            if (slot.get() != waiter) continue;
            asio::post(channel_.get_executor(), [held = std::move(slot)] {});
            slot = nullptr;
        }
        if (waiting_[0] || waiting_[1]) return;
        channel_.cancel();
        receiving_ = 0;
    }

    // From any thread: wakes the waiters as a value would.
    void signal() { channel_.try_send(boost::system::error_code{}); }

private:
    detail::WakeChannel channel_;
    std::array<std::shared_ptr<Waiter>, 2> waiting_;
    // The receive that waits now (none: 0); the last made, odd so never 0.
    std::uint32_t receiving_ = 0;
    std::uint32_t receives_ = 1;
};

}  // namespace velk
