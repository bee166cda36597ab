#include "daemon/sessions/reaper.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/log.hpp"
#include "daemon/sessions/session_manager.hpp"

namespace velk::sessions {

namespace asio = boost::asio;

void start_session_reaper(std::shared_ptr<SessionManager> manager, std::chrono::steady_clock::duration period) {
    auto executor = manager->executor();
    asio::co_spawn(
        executor,
        [manager = std::move(manager), period]() -> asio::awaitable<void> {
            asio::steady_timer timer(manager->executor());
            auto next = std::chrono::steady_clock::now();
            for (;;) {
                timer.expires_at(next);
                co_await timer.async_wait(asio::use_awaitable);
                try {
                    co_await manager->reap_dead_sessions();
                } catch (const std::exception& e) {
                    log::warn("velk_daemon::session", "reaper pass failed", {{"error", e.what()}});
                }
                next += period;
            }
        },
        asio::detached);
}

}  // namespace velk::sessions
