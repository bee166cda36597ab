#include "daemon/core/handoff.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velk {

namespace asio = boost::asio;

void UpdateHandoff::request() {
    std::vector<std::shared_ptr<asio::steady_timer>> waiters;
    {
        std::lock_guard lock(mutex_);
        if (fired_.exchange(true)) return;
        waiters.swap(waiters_);
    }
    for (auto& t : waiters) asio::post(t->get_executor(), [t] { t->cancel(); });
}

asio::awaitable<void> UpdateHandoff::wait() {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    {
        std::lock_guard lock(mutex_);
        if (fired_) co_return;
        waiters_.push_back(timer);
    }
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace velk
