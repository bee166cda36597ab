// Writing and closing WebSocket frames over plain TCP.
#include "daemon/net/ws_socket_write.hpp"

namespace velk::net::ws_detail {

template asio::awaitable<std::optional<std::string>> BeastClientSocket<PlainStream>::write(WsMessage m);
template asio::awaitable<void> BeastClientSocket<PlainStream>::close();
template std::size_t BeastClientSocket<PlainStream>::send_now(std::span<const WsMessage* const> messages);

}  // namespace velk::net::ws_detail
