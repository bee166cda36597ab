// Serving HTTP over plain TCP.
#include "daemon/net/http_connection.hpp"

namespace velk::net {

// The tcp_stream wrapper supplies the deadlines that serve_connection sets; a bare socket has
// none.
asio::awaitable<void> HttpServer::Impl::serve_plain(std::shared_ptr<Connection> conn, std::uint64_t id,
                                                    tcp::socket socket, tcp::endpoint peer) {
    co_await serve_connection(conn, id, beast::tcp_stream(std::move(socket)), peer);
}

}  // namespace velk::net
