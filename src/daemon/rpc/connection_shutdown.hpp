#pragma once
// A stop ends the client connections before the runtimes and state they use are torn down.
#include "util/awaitable.hpp"

#include <chrono>
#include <cstdint>

namespace velk::rpc {

class ConnectedClientRegistry;

// The close code a stop's connections end with: going away, or a restart when another run
// follows.
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseServiceRestart = 1012;

// Closes every client connection with `close_code`, after what was queued for it, waits (up to
// `deadline`) until their tasks have ended, then cancels what they still run and waits for that
// too. A client that does not answer the close within a short grace is cut.
boost::asio::awaitable<void> end_client_connections(Lasting<ConnectedClientRegistry> clients,
                                                    std::chrono::milliseconds deadline,
                                                    std::uint16_t close_code = kCloseGoingAway);

}  // namespace velk::rpc
