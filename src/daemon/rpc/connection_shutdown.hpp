#pragma once
// A stop ends the client connections before the runtimes and state they use are torn down.
#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace velk::rpc {

class ConnectedClientRegistry;

// Closes every client connection, waits (up to `deadline`) until their tasks have ended, then
// cancels what they still run and waits for that too.
boost::asio::awaitable<void> end_client_connections(ConnectedClientRegistry& clients,
                                                    std::chrono::milliseconds deadline);

}  // namespace velk::rpc
