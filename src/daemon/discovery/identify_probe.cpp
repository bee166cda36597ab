#include "daemon/discovery/identify_probe.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>

#include "wire/json/reader.hpp"
#include "wire/messages.hpp"

namespace velk::discovery {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kConnectLimit = 3s;
constexpr auto kReplyLimit = 2s;
constexpr auto kCloseLimit = 1s;
constexpr auto kHttpsLimit = 3s;
constexpr std::size_t kBodyLimit = 64 * 1024;

struct HostPort {
    std::string host;  // without IPv6 brackets
    std::string port;
};

std::optional<HostPort> split_address(const std::string& address) {
    auto colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) return std::nullopt;
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return HostPort{host, address.substr(colon + 1)};
}

std::optional<std::string> non_empty_string(const json::Value& body, std::string_view key) {
    if (body.kind() != json::Kind::Object) return std::nullopt;
    const auto* v = body.find(key);
    if (!v || v->kind() != json::Kind::String || v->as_string().empty()) return std::nullopt;
    return v->as_string();
}

// nullopt: no WebSocket could be opened.
asio::awaitable<std::optional<IdentifyResult>> websocket_attempt(const std::string& address, const HostPort& hp) {
    auto ex = co_await asio::this_coro::executor;
    websocket::stream<beast::tcp_stream> ws(ex);
    try {
        tcp::resolver resolver(ex);
        beast::get_lowest_layer(ws).expires_after(kConnectLimit);
        auto endpoints = co_await resolver.async_resolve(hp.host, hp.port, asio::use_awaitable);
        co_await beast::get_lowest_layer(ws).async_connect(endpoints, asio::use_awaitable);
        co_await ws.async_handshake(address, "/ws", asio::use_awaitable);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }

    IdentifyResult r;
    r.reachable = true;
    try {
        wire::client_message::Auth auth;
        auth.token = "";
        ws.text(true);
        beast::get_lowest_layer(ws).expires_after(kReplyLimit);
        co_await ws.async_write(asio::buffer(wire::serialize_client_message(wire::ClientMessage(auth))),
                                asio::use_awaitable);
    } catch (const std::exception&) {
    }
    try {
        beast::flat_buffer buffer;
        beast::get_lowest_layer(ws).expires_after(kReplyLimit);
        co_await ws.async_read(buffer, asio::use_awaitable);
        if (ws.got_text()) {
            auto reply = wire::deserialize_server_message(beast::buffers_to_string(buffer.data()));
            if (const auto* ok = reply.get_if<wire::server_message::AuthResult>()) {
                r.is_velk_daemon = true;
                r.daemon_version = ok->daemon_version;
                r.display_name = ok->node_name;
            }
        }
    } catch (const std::exception&) {
    }
    try {
        beast::get_lowest_layer(ws).expires_after(kCloseLimit);
        co_await ws.async_close(websocket::close_code::none, asio::use_awaitable);
    } catch (const std::exception&) {
    }
    co_return r;
}

asio::awaitable<IdentifyResult> https_attempt(const std::string& address, const HostPort& hp) {
    auto ex = co_await asio::this_coro::executor;
    IdentifyResult r;
    try {
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ctx.set_verify_mode(asio::ssl::verify_none);
        beast::ssl_stream<beast::tcp_stream> stream(ex, ctx);
        tcp::resolver resolver(ex);
        beast::get_lowest_layer(stream).expires_after(kHttpsLimit);
        auto endpoints = co_await resolver.async_resolve(hp.host, hp.port, asio::use_awaitable);
        co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::use_awaitable);
        co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        http::request<http::empty_body> req(http::verb::get, "/identify", 11);
        req.set(http::field::host, address);
        co_await http::async_write(stream, req, asio::use_awaitable);
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
        const auto& res = parser.get();
        if (res.result_int() < 200 || res.result_int() > 299) co_return r;
        auto body = json::parse(res.body());
        r.reachable = true;
        r.is_velk_daemon = true;
        r.display_name = non_empty_string(body, "name");
        r.daemon_version = non_empty_string(body, "version");
    } catch (const std::exception&) {
        co_return IdentifyResult{};
    }
    co_return r;
}

}  // namespace

asio::awaitable<IdentifyResult> probe_identify(std::string address) {
    auto hp = split_address(address);
    if (!hp) co_return IdentifyResult{};
    if (auto r = co_await websocket_attempt(address, *hp)) co_return *r;
    co_return co_await https_attempt(address, *hp);
}

}  // namespace velk::discovery
