#pragma once
// The task that owns one client connection from its first message to its end: authentication,
// set-up, the event loop and the teardown.
#include "util/awaitable.hpp"
#include <boost/asio/ip/tcp.hpp>

#include <memory>

namespace velk::net {
class ClientSocket;
}

namespace velk::rpc {

struct DaemonState;

boost::asio::awaitable<void> handle_client_connection(std::shared_ptr<net::ClientSocket> socket,
                                                      boost::asio::ip::tcp::endpoint peer,
                                                      std::shared_ptr<DaemonState> state);

}  // namespace velk::rpc
