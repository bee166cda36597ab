#include "daemon/sessions/reaper.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/log.hpp"
#include "daemon/sessions/session_manager.hpp"

namespace velk::sessions {

namespace asio = boost::asio;

namespace {

using Filled = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

asio::awaitable<void> reap_every(std::shared_ptr<SessionManager> manager, std::chrono::steady_clock::duration period) {
    asio::steady_timer timer(manager->executor());
    // With no session there is nothing to reap: the reaper sleeps till the first one comes.
    auto filled = std::make_shared<Filled>(manager->executor(), 1);
    manager->lifecycle().on_session_in([weak = std::weak_ptr<Filled>(filled)] {
        if (auto f = weak.lock()) f->try_send(boost::system::error_code{});
    });
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        if (!manager->lifecycle().holds_sessions()) {
            co_await filled->async_receive(asio::as_tuple(asio::use_awaitable));
            const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
            if (cancelled != asio::cancellation_type::none || manager->tasks().closed()) co_return;
            next = std::chrono::steady_clock::now() + period;
            continue;
        }
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
        // A pass once begun is finished: the end of the table's tasks stops the reaper between
        // passes, never with a session half reaped.
        co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
        try {
            co_await manager->lifecycle().reap_dead_sessions();
        } catch (const std::exception& e) {
            log::warn("velk_daemon::session", "reaper pass failed", {{"error", e.what()}});
        }
        co_await asio::this_coro::reset_cancellation_state();
        if (manager->tasks().closed()) co_return;
        next += period;
    }
}

}  // namespace

void start_session_reaper(std::shared_ptr<SessionManager> manager, std::chrono::steady_clock::duration period) {
    auto executor = manager->executor();
    auto& tasks = manager->tasks();
    tasks.spawn(std::move(executor), reap_every(std::move(manager), period));
}

}  // namespace velk::sessions
