// Reading WebSocket frames over TLS.
#include <boost/beast/websocket/ssl.hpp>

#include "daemon/net/ws_socket_read.hpp"

namespace velk::net::ws_detail {

template asio::awaitable<InboundFrame> BeastClientSocket<TlsStream>::read();

}  // namespace velk::net::ws_detail
