#pragma once
// The connection handed to an upgrade route (e.g. the WebSocket endpoint). Includes Beast:
// only transport files include this header.
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <variant>

#include "daemon/core/task_scope.hpp"
#include "daemon/net/pre_auth_budget.hpp"

namespace velk::net {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::asio::ssl::stream<boost::beast::tcp_stream>;

class UpgradeStream {
public:
    // The stream (already past the TLS handshake), the request that asked for the upgrade, and
    // any bytes read after it.
    std::variant<PlainStream, TlsStream> stream;
    boost::beast::http::request<boost::beast::http::string_body> request;
    boost::beast::flat_buffer buffer;
    // The connection's place among the unauthenticated ones, until it authenticates.
    std::unique_ptr<net::PreAuthBudget::Ticket> pre_auth;
    // The server's connections, of which the upgraded one stays.
    TaskScope* tasks = nullptr;

    template <typename S>
    UpgradeStream(S&& s, boost::beast::http::request<boost::beast::http::string_body> req,
                  boost::beast::flat_buffer buf)
        : stream(std::forward<S>(s)), request(std::move(req)), buffer(std::move(buf)) {}
};

}  // namespace velk::net
