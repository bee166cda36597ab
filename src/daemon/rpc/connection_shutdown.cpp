#include "daemon/rpc/connection_shutdown.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "daemon/core/log.hpp"
#include "daemon/rpc/client_registry.hpp"

namespace velk::rpc {

namespace asio = boost::asio;

namespace {

// What a client is given to answer the close handshake before its connection is cut.
constexpr std::chrono::seconds kCloseGrace{2};

}  // namespace

asio::awaitable<void> end_client_connections(Lasting<rpc::ConnectedClientRegistry> clients,
                                             std::chrono::milliseconds deadline, std::uint16_t close_code) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + deadline;
    if (clients->close_all_connections(close_code) > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        const auto cut_at = std::min(until, Clock::now() + kCloseGrace);
        while (clients->live_connections() > 0 && Clock::now() < cut_at) {
            timer.expires_after(std::chrono::milliseconds(20));
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            clients->close_all_connections(close_code);  // one that was between its accept and its tracking
        }
        if (clients->live_connections() > 0) clients->abort_all_connections();
        while (clients->live_connections() > 0) {
            if (Clock::now() >= until) {
                log::warn("velk_daemon", "client connections still open at shutdown",
                          {{"count", clients->live_connections()}});
                break;
            }
            timer.expires_after(std::chrono::milliseconds(20));
            co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            clients->abort_all_connections();  // one that was between its accept and its tracking
        }
    }
    // What the connections still run (a request let finish when its client went, a team wait)
    // is cancelled: the daemon stops, and nothing may call into it once its parts have gone.
    auto& tasks = clients->connection_tasks();
    tasks.cancel();
    const auto left = std::max<Clock::duration>(until - Clock::now(), std::chrono::seconds(1));
    if (!co_await tasks.join_for(left))
        log::warn("velk_daemon", "client requests still running at shutdown", {{"count", tasks.running()}});
}

}  // namespace velk::rpc
