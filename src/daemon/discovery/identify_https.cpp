// Identifying a daemon over https.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>

#include "daemon/discovery/identify_attempts.hpp"

namespace velk::discovery::identify_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;
namespace http = beast::http;

namespace {

constexpr auto kHttpsLimit = 3s;
constexpr std::size_t kBodyLimit = 64 * 1024;

}  // namespace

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
        r = identified_by(res.result_int(), res.body());
    } catch (const std::exception&) {
        co_return IdentifyResult{};
    }
    co_return r;
}

}  // namespace velk::discovery::identify_detail
