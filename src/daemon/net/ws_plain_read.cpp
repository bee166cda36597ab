// Reading WebSocket frames over plain TCP.
#include "daemon/net/ws_socket_read.hpp"

namespace velk::net::ws_detail {

template asio::awaitable<InboundFrame> BeastClientSocket<PlainStream>::read();

}  // namespace velk::net::ws_detail
