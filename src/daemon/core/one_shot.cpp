/*
 * Each waiter parks on a channel of its own, listed under the mutex, and the call that flips the
 * flag wakes them all outside it.
 */
#include "daemon/core/one_shot.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velk {

namespace asio = boost::asio;

void OneShot::fire() {
    std::vector<std::shared_ptr<Wake>> waiters;
    {
        std::lock_guard lock(mutex_);
        if (fired_.exchange(true)) return;
        waiters.swap(waiters_);
    }
    for (auto& w : waiters) w->try_send(boost::system::error_code{});
}

asio::awaitable<void> OneShot::wait() {
    if (fired_) co_return;
    const auto executor = co_await asio::this_coro::executor;
    auto wake = std::make_shared<Wake>(executor, 1);
    {
        std::lock_guard lock(mutex_);
        // A fire since the first check has already swapped the list out, so a wake added now would
        // stay unsent.
        if (fired_) co_return;
        waiters_.push_back(wake);
    }
    co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace velk
