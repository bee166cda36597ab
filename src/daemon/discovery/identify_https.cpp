// Identifying a daemon over https.
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>

#include "daemon/discovery/identify_attempts.hpp"
#include "ws_client/dial.hpp"

namespace velk::discovery::identify_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
namespace http = beast::http;

namespace {

constexpr auto kHttpsLimit = 3s;
// A longer body makes the read throw, which ends in the empty result below, so a stranger's answer
// cannot fill memory.
constexpr std::size_t kBodyLimit = 64 * 1024;

}  // namespace

// Dials with the split host and port, sends one GET and lets identified_by judge the answer.
// Failures that throw, from the connection to the parsing, come back as an empty result.
asio::awaitable<IdentifyResult> https_attempt(std::string address, HostPort hp) {
    auto ex = co_await asio::this_coro::executor;
    IdentifyResult r;
    try {
        // Declared before the stream that is built on it, so it is destroyed after it.
        asio::ssl::context ctx(asio::ssl::context::tls_client);
        ws_client::TlsStream stream(ex, ctx);
        // Any daemon answers, whatever its certificate: nothing secret is sent and the answer
        // only names it.
        ws_client::Dial to(hp.host, hp.port);
        to.limit = kHttpsLimit;
        to.unchecked = true;
        co_await ws_client::connect_tls(stream, to);
        // 11 is Beast's way of writing HTTP/1.1, which requires the Host field set next.
        http::request<http::empty_body> req(http::verb::get, "/identify", 11);
        req.set(http::field::host, address);
        co_await http::async_write(stream, req, asio::use_awaitable);
        beast::flat_buffer buffer;
        http::response_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        // Throws on a broken or oversized answer, so the parser is read only after a complete
        // message.
        co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
        const auto& res = parser.get();
        r = identified_by(res.result_int(), res.body());
    } catch (const std::exception&) {
        co_return IdentifyResult{};
    }
    co_return r;
}

}  // namespace velk::discovery::identify_detail
