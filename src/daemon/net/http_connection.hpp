/*
 * Runs the request loop of one connection: read a request under a deadline, convert it to the
 * Beast-free form, ask the router, write the answer, repeat while the connection is kept alive. A
 * route without a handler takes the stream over instead, which ends the loop. The shared
 * Connection carries the socket pointer and the idle and stopping flags, through which shutdown
 * reaches this coroutine while it is suspended; all of them belong to the connection's executor.
 */
#pragma once
// Serving one HTTP connection over Beast, for either stream type. Included only by
// http_serve_plain.cpp and http_serve_tls.cpp, which instantiate it once each.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/net/http_server_impl.hpp"
#include "daemon/net/router.hpp"
#include "daemon/net/upgrade_stream.hpp"

namespace velk::net {

namespace beast = boost::beast;
namespace http = beast::http;

namespace http_detail {

// A client has this long to send a request head (and its body) after connecting or after the
// previous response; a connection that never finishes one holds nothing for long.
inline constexpr auto kRequestHeadTimeout = std::chrono::seconds(10);
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Splits the target at its first '?': "/a?b=c?d" gives path "/a" and query "b=c?d". Repeated
// headers stay separate entries.
inline HttpRequest to_request(const http::request<http::string_body>& req, const tcp::endpoint& peer,
                              const tcp::endpoint& local) {
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.query = r.target.substr(q + 1);
    for (const auto& field : req) {
        std::string name(field.name_string());
        // The cast matters: std::tolower is undefined for a negative char, which a byte above 127
        // can be.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    r.body = req.body();
    r.peer = peer;
    r.local = local;
    return r;
}

inline http::response<http::string_body> to_beast(HttpResponse&& resp, unsigned version, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(resp.status), version};
    bool has_length = false;
    for (auto& [name, value] : resp.headers) {
        if (name == "content-length") has_length = true;
        // insert, unlike set, keeps earlier fields of the same name, so a repeated header
        // survives.
        res.insert(name, value);
    }
    res.body() = std::move(resp.body);
    // A length the handler gave is left alone, so a response with an empty body can still announce
    // another size.
    if (!has_length) res.prepare_payload();
    res.keep_alive(keep_alive);
    return res;
}

}  // namespace http_detail

template <typename Stream>
asio::awaitable<void> HttpServer::Impl::serve_connection(std::shared_ptr<Connection> conn, std::uint64_t id,
                                                         Stream stream, tcp::endpoint peer) {
    using namespace http_detail;
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    bool registered = true;
    // Points into this coroutine's own `stream`, so it must be cleared before the stream is moved
    // away or destroyed.
    conn->socket = &beast::get_lowest_layer(stream).socket();
    boost::system::error_code local_ec;
    const auto local = conn->socket->local_endpoint(local_ec);
    while (!conn->stopping) {
        // A parser handles a single message, hence a new one each round, while `buffer` outlives
        // the round because it may already hold the start of the next request.
        http::request_parser<http::string_body> parser;
        // A body over 1 MiB fails the read, which ends the connection without a response.
        parser.body_limit(1024 * 1024);
        // Shutdown cancels the socket only while this is set, so a request already being handled
        // still gets its answer.
        conn->idle = true;
        beast::get_lowest_layer(stream).expires_after(kRequestHeadTimeout);
        auto [ec, _] = co_await http::async_read(stream, buffer, parser, use_tuple);
        // Otherwise the deadline of the read would still apply to the write of a response that
        // took long to produce.
        beast::get_lowest_layer(stream).expires_never();
        conn->idle = false;
        if (ec) break;
        auto req = parser.release();
        HttpRequest request = to_request(req, peer, local);
        auto decision = router->decide(request);
        HttpResponse response;
        // Decided before the handler runs. A stop that arrives during the handler is caught by the
        // loop condition, after a response that still says keep-alive.
        bool close_after = conn->stopping || !req.keep_alive();
        try {
            if (decision.immediate) {
                response = std::move(*decision.immediate);
            } else if (decision.route->handler) {
                response = co_await decision.route->handler(request);
            } else {
                // An upgraded connection is no longer one of ours: it does not hold up shutdown.
                conn->socket = nullptr;
                remove(id);
                registered = false;
                // The buffer goes along because the client may have sent bytes beyond the request
                // head that were already read.
                auto upgrade = std::make_unique<UpgradeStream>(std::move(stream), std::move(req), std::move(buffer));
                upgrade->pre_auth = std::move(conn->pre_auth);
                upgrade->tasks = &self->tasks;
                // A null `upgrade` afterwards means the route took ownership, and the stream must
                // not be touched here any more.
                auto answer = co_await decision.route->upgrade(request, upgrade);
                if (!answer || !upgrade) co_return;
                // Refused (e.g. while draining): answer on the connection and close it.
                Router::finish(request, *answer);
                // The version comes from the moved request, as `req` no longer holds it.
                auto res = to_beast(std::move(*answer), upgrade->request.version(), false);
                auto& s = std::get<Stream>(upgrade->stream);
                co_await http::async_write(s, res, use_tuple);
                if constexpr (std::is_same_v<Stream, TlsStream>) {
                    // Bounds the wait for the peer's side of the TLS closure.
                    beast::get_lowest_layer(s).expires_after(std::chrono::seconds(2));
                    co_await s.async_shutdown(use_tuple);
                } else {
                    boost::system::error_code ignored;
                    s.socket().shutdown(tcp::socket::shutdown_send, ignored);
                }
                co_return;
            }
        } catch (const std::exception& e) {
            log::error(log_target::server, "request handler failed", {{"path", request.path}, {"error", e}});
            response = HttpResponse::empty(500);
        }
        Router::finish(request, response);
        auto res = to_beast(std::move(response), req.version(), !close_after);
        auto [wec, __] = co_await http::async_write(stream, res, use_tuple);
        if (wec || close_after) break;
    }
    // From here a forced close no longer finds the socket; the two-second limit below bounds the
    // TLS closure instead.
    if (registered) conn->socket = nullptr;
    if constexpr (std::is_same_v<Stream, TlsStream>) {
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
        co_await stream.async_shutdown(use_tuple);
    } else {
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
    // Comes last, so serve() keeps waiting until the closure is done; removing the last connection
    // wakes it.
    if (registered) remove(id);
}

}  // namespace velk::net
