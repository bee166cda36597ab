// Serving HTTP over TLS: the handshake, then the same exchange as over plain TCP.
#include <boost/asio/ssl/stream.hpp>

#include "daemon/net/http_connection.hpp"

namespace velk::net {

namespace {
constexpr auto kTlsHandshakeTimeout = std::chrono::seconds(10);
}

asio::awaitable<void> HttpServer::Impl::serve_tls(std::shared_ptr<Connection> conn, std::uint64_t id,
                                                  tcp::socket socket, tcp::endpoint peer) {
    using http_detail::use_tuple;
    TlsStream stream(beast::tcp_stream(std::move(socket)), tls->impl().context);
    // Published before the handshake so that shedding or shutdown can interrupt it; a Connection
    // starts out idle.
    conn->socket = &beast::get_lowest_layer(stream).socket();
    beast::get_lowest_layer(stream).expires_after(kTlsHandshakeTimeout);
    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
    // The pointer refers to this local stream, which is moved below; serve_connection publishes
    // the new location.
    conn->socket = nullptr;
    if (hec) {
        // On success serve_connection unregisters the connection; on this path nobody else would,
        // and serve() would wait for it.
        remove(id);
        co_return;
    }
    beast::get_lowest_layer(stream).expires_never();
    co_await serve_connection(conn, id, std::move(stream), peer);
}

}  // namespace velk::net
