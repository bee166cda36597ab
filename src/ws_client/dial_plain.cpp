// The WebSocket dial over plain TCP.
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "ws_client/connect_detail.hpp"

namespace velk::ws_client {

boost::asio::awaitable<void> dial(Lasting<PlainWebSocket> ws, Dial to) {
    auto& tcp = boost::beast::get_lowest_layer(*ws);
    co_await detail::connect(tcp, to);
    co_await ws->async_handshake(to.host_header, to.path, boost::asio::use_awaitable);
    ws->next_layer().upgraded();
    if (to.limit) tcp.expires_never();
}

}  // namespace velk::ws_client
