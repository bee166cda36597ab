#pragma once
// The upgrade request of a connection to the peer port, looked at before Beast answers it: a
// WebSocket upgrade whose key is not 16 bytes in base64 is refused with 400, as the client port
// refuses it. Included only by the files that accept peer connections.
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <string>

#include "daemon/net/ws_upgrade_key.hpp"
#include "util/awaitable.hpp"
#include "util/error.hpp"
#include "ws_client/dial.hpp"

namespace velk::cluster::detail {

// What Beast's own accept reads of a request's head at most.
inline constexpr std::size_t kUpgradeHeadLimit = 8192;

// Reads the request's head into `head` after what it holds, leaving it there for the accept.
// Throws velk::Error, once it has answered 400, for an upgrade with a bad key; a request that is
// not whole or not an upgrade is left to the accept to refuse. `Stream` is named by the caller.
template <class Stream>
boost::asio::awaitable<void> check_upgrade_key(Lasting<Stream> stream, Lasting<boost::beast::flat_buffer> head) {
    namespace http = boost::beast::http;
    for (;;) {
        http::request_parser<http::empty_body> parser;
        parser.header_limit(kUpgradeHeadLimit);
        parser.eager(false);
        boost::system::error_code ec;
        if (head->size() > 0) parser.put(head->data(), ec);
        if (parser.is_header_done()) {
            const auto& request = parser.get();
            if (!boost::beast::websocket::is_upgrade(request) ||
                net::valid_websocket_key(request[http::field::sec_websocket_key]))
                co_return;
            http::response<http::string_body> refusal{http::status::bad_request, request.version()};
            refusal.set(http::field::connection, "close");
            refusal.set(http::field::content_type, "text/plain; charset=utf-8");
            refusal.body() = std::string(net::kBadWebSocketKey);
            refusal.prepare_payload();
            boost::system::error_code ignored;
            auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ignored);
            co_await http::async_write(*stream, refusal, token);
            throw Error("invalid Sec-WebSocket-Key");
        }
        if ((ec && ec != http::error::need_more) || head->size() >= kUpgradeHeadLimit) co_return;
        head->commit(co_await stream->async_read_some(head->prepare(1024), boost::asio::use_awaitable));
    }
}

// Beast's answer to the upgrade whose head is in `head`, over TLS (peer_socket_tls_upgrade.cpp).
boost::asio::awaitable<void> accept_tls_upgrade(Lasting<ws_client::TlsWebSocket> ws,
                                                Lasting<const boost::beast::flat_buffer> head);

}  // namespace velk::cluster::detail
