// The peer WebSocket over plain TCP.
#include <boost/asio/ip/tcp.hpp>

#include "daemon/cluster/peer_ws_socket.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"

namespace velk::cluster::detail {

namespace asio = boost::asio;

namespace {
using PlainWs = websocket::stream<beast::tcp_stream>;
}  // namespace

asio::awaitable<std::shared_ptr<PeerSocket>> dial_plain(asio::any_io_executor strand, const DialTarget& target) {
    PlainWs ws(strand);
    co_await ws_client::dial(ws, peer_dial(target));
    set_peer_timeouts(ws, false);
    co_return std::make_shared<WsPeerSocket<beast::tcp_stream>>(std::move(ws));
}

asio::awaitable<std::shared_ptr<PeerSocket>> accept_plain(tcp::socket socket) {
    const std::string remote = remote_text(socket);
    PlainWs ws(std::move(socket));
    try {
        beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(15));
        co_await ws.async_accept(asio::use_awaitable);
        beast::get_lowest_layer(ws).expires_never();
    } catch (const std::exception& e) {
        upgrade_failed(remote, e);
        co_return nullptr;
    }
    set_peer_timeouts(ws, true);
    co_return std::make_shared<WsPeerSocket<beast::tcp_stream>>(std::move(ws), true);
}

}  // namespace velk::cluster::detail
