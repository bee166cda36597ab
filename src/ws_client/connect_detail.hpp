#pragma once
// The dial's first step, shared by its plain and TLS halves.
#include "ws_client/dial.hpp"

namespace velk::ws_client::detail {

// Starts the limit, looks `to.host` up, connects to the first address that answers (each socket
// given to `to.before_connect` first) and runs `to.on_connected`.
boost::asio::awaitable<void> connect(Lasting<boost::beast::tcp_stream> stream, Dial to);

}  // namespace velk::ws_client::detail
