// Writing and closing WebSocket frames over TLS.
#include <boost/beast/websocket/ssl.hpp>

#include "daemon/net/ws_socket_write.hpp"

namespace velk::net::ws_detail {

template asio::awaitable<std::optional<std::string>> BeastClientSocket<TlsStream>::write(WsMessage m);
template asio::awaitable<void> BeastClientSocket<TlsStream>::close();
template std::size_t BeastClientSocket<TlsStream>::send_now(std::span<const WsMessage* const> messages);

}  // namespace velk::net::ws_detail
