// The peer WebSocket over plain TCP.
#include <boost/asio/ip/tcp.hpp>

#include "daemon/cluster/transport/peer_upgrade.hpp"
#include "daemon/cluster/transport/peer_ws_socket.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"

namespace velk::cluster::detail {

namespace asio = boost::asio;

namespace {
using PlainWs = ws_client::PlainWebSocket;

// The first byte of a TLS handshake record.
constexpr unsigned char kTlsHandshake = 0x16;
}  // namespace

asio::awaitable<std::shared_ptr<PeerSocket>> dial_plain(asio::any_io_executor strand, DialTarget target) {
    PlainWs ws(strand);
    bool connected = false;
    try {
        co_await ws_client::dial(ws, peer_dial_noting(target, connected));
    } catch (const boost::system::system_error& e) {
        if (e.code() == beast::error::timeout) dial_timed_out(target.limit, connected);
        throw;
    }
    set_peer_timeouts(ws, false);
    co_return std::make_shared<WsPeerSocket<ws_client::PlainLayer>>(std::move(ws));
}

asio::awaitable<std::shared_ptr<PeerSocket>> accept_plain(tcp::socket socket) {
    const std::string remote = remote_text(socket);
    PlainWs ws(std::move(socket));
    try {
        auto& stream = beast::get_lowest_layer(ws);
        stream.expires_after(std::chrono::seconds(15));
        beast::flat_buffer head;
        head.commit(co_await stream.async_read_some(head.prepare(1024), asio::use_awaitable));
        // Members dial TLS first and fall back to plain when the handshake fails: a ClientHello
        // here is that question, answered by closing, not a failed connection.
        if (head.size() > 0 && static_cast<const unsigned char*>(head.data().data())[0] == kTlsHandshake) {
            log::debug(log_target::cluster_transport,
                       "peer tried TLS on the plain peer port - closing so it dials plain", {{"addr", remote}});
            co_return nullptr;
        }
        co_await check_upgrade_key<beast::tcp_stream>(stream, head);
        co_await ws.async_accept(head.data(), asio::use_awaitable);
        ws.next_layer().upgraded();
        stream.expires_never();
    } catch (const boost::system::system_error& e) {
        throw Error(e.code().message());
    }
    set_peer_timeouts(ws, true);
    co_return std::make_shared<WsPeerSocket<ws_client::PlainLayer>>(std::move(ws), true);
}

}  // namespace velk::cluster::detail
