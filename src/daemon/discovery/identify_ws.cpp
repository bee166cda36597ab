// Identifying a daemon over plain ws.
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>

#include "daemon/discovery/identify_attempts.hpp"
#include "wire/messages.hpp"
#include "ws_client/dial.hpp"

namespace velk::discovery::identify_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
namespace websocket = beast::websocket;

namespace {
constexpr auto kConnectLimit = 3s;
constexpr auto kReplyLimit = 2s;
constexpr auto kCloseLimit = 1s;
}  // namespace

asio::awaitable<std::optional<IdentifyResult>> websocket_attempt(std::string address, HostPort hp) {
    ws_client::PlainWebSocket ws(co_await asio::this_coro::executor);
    try {
        ws_client::Dial to(hp.host, hp.port, address, "/ws");
        to.limit = kConnectLimit;
        co_await ws_client::dial(ws, to);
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
        const std::string text = wire::serialize_client_message(wire::ClientMessage(auth));
        co_await ws.async_write(asio::buffer(text), asio::use_awaitable);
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

}  // namespace velk::discovery::identify_detail
