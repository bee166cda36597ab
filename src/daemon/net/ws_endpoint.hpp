#pragma once
// The /ws route: refuses upgrades while the daemon drains, otherwise accepts the WebSocket and
// runs the client connection task on it.
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <functional>
#include <memory>

#include "daemon/net/router.hpp"

namespace velk::net {

class ClientSocket;

// Serves one client on its accepted message stream until the connection ends: the client
// connection task, which the transport knows only by this.
using ServeClient =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<ClientSocket>, boost::asio::ip::tcp::endpoint)>;

// Incoming WebSocket message limits: before authentication, and after it.
inline constexpr std::uint64_t kPreAuthMessageLimit = 64 * 1024;
inline constexpr std::uint64_t kMessageLimit = 256ull * 1024 * 1024;

UpgradeHandler make_ws_handler(ServeClient serve, std::shared_ptr<const std::atomic<bool>> draining);

}  // namespace velk::net
