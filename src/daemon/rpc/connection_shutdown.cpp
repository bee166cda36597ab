#include "daemon/rpc/connection_shutdown.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/log.hpp"
#include "daemon/rpc/client_registry.hpp"

namespace velk::rpc {

namespace asio = boost::asio;

asio::awaitable<void> end_client_connections(rpc::ConnectedClientRegistry& clients,
                                             std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    if (clients.abort_all_connections() == 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (clients.live_connections() > 0) {
        if (std::chrono::steady_clock::now() >= until) {
            log::warn("velk_daemon", "client connections still open at shutdown",
                      {{"count", clients.live_connections()}});
            co_return;
        }
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        clients.abort_all_connections();  // one that was between its accept and its tracking
    }
}

}  // namespace velk::rpc
