#include "daemon/sessions/reaper.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/log.hpp"
#include "daemon/sessions/session_manager.hpp"

namespace velk::sessions {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> reap_every(std::shared_ptr<SessionManager> manager, std::chrono::steady_clock::duration period) {
    asio::steady_timer timer(manager->executor());
    auto next = std::chrono::steady_clock::now();
    for (;;) {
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
