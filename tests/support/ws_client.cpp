/*
 * Speaks WebSocket to a local server from the calling thread, with no thread of its own.
 * Connecting and sending block until done, while read() starts one asynchronous read and runs the
 * io_context for at most the timeout. Pings are therefore counted and answered while a call is
 * working on the stream, not between calls. read_type() and auth() are loops and exchanges built
 * on read() and send_text().
 */
#include "support/ws_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <stdexcept>

#include "wire/json/reader.hpp"
#include "wire/json/value.hpp"
#include "wire/runtime/codec.hpp"

namespace velk::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
    // Lives here and not in read(), because a read still in flight after a timeout goes on writing
    // into it.
    beast::flat_buffer buffer;
    std::atomic<int> pings{0};
    // A read that outlived its call's timeout stays in flight for the next call.
    bool reading = false;
    bool done = false;
    boost::system::error_code result;
};

WsClient::WsClient(int port, const std::string& target) : impl_(std::make_unique<Impl>()) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    beast::get_lowest_layer(impl_->ws).connect(ep);
    impl_->ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) ++impl_->pings;
    });
    impl_->ws.read_message_max(512ull * 1024 * 1024);
    impl_->ws.read_message_max(0);  // the daemon sends up to its own message limit, above Beast's 16 MiB default
    impl_->ws.handshake("127.0.0.1:" + std::to_string(port), target);
}

WsClient::~WsClient() {
    boost::system::error_code ec;
    // Drops the TCP connection without a closing handshake. Errors go to `ec`, since a destructor
    // must not throw.
    beast::get_lowest_layer(impl_->ws).socket().close(ec);
}

void WsClient::send_text(const std::string& text) {
    // The stream keeps this setting for later messages, so both send methods set it each time.
    impl_->ws.text(true);
    impl_->ws.write(asio::buffer(text));
}

void WsClient::send_binary(const std::string& bytes) {
    impl_->ws.binary(true);
    impl_->ws.write(asio::buffer(bytes));
}

void WsClient::send_ping() { impl_->ws.ping({}); }

void WsClient::close(std::uint16_t code, const std::string& reason) {
    boost::system::error_code ec;
    impl_->ws.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), ec);
}

int WsClient::pings_received() const { return impl_->pings.load(); }

// Beast allows one read at a time on a stream. If read(100 ms) times out, its operation stays
// pending, and the next read() starts no second one but waits for the same message, so none is
// lost.
WsClient::Message WsClient::read(std::chrono::milliseconds timeout) {
    Message m;
    if (!impl_->reading) {
        impl_->reading = true;
        impl_->done = false;
        // async_read appends to the buffer, so the last message has to go first.
        impl_->buffer.clear();
        // The handler may run during a later call, so it holds the Impl and nothing from this
        // call's stack.
        impl_->ws.async_read(impl_->buffer, [impl = impl_.get()](boost::system::error_code ec, std::size_t) {
            impl->result = ec;
            impl->done = true;
        });
    }
    // run_for() leaves the context stopped once it runs out of work; without restart() the next
    // run would return at once.
    impl_->ioc.restart();
    impl_->ioc.run_for(timeout);
    if (!impl_->done) {
        m.kind = Message::Kind::timeout;
        return m;
    }
    impl_->reading = false;
    auto result = impl_->result;
    if (result == websocket::error::closed) {
        m.kind = Message::Kind::closed;
        m.data = std::string(impl_->ws.reason().reason.c_str());
    } else if (result) {
        m.kind = Message::Kind::error;
        m.data = result.message();
    } else {
        m.kind = impl_->ws.got_text() ? Message::Kind::text : Message::Kind::binary;
        m.data = beast::buffers_to_string(impl_->buffer.data());
    }
    return m;
}

// The deadline is fixed once, so skipped messages don't extend it: with 30 s and an unrelated
// message after 10 s, the next read gets 20 s. Binary messages are skipped too; a close, an error
// or a timeout ends the search.
std::optional<std::string> WsClient::read_type(const std::string& type, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto m = read(left);
        if (m.kind != Message::Kind::text) {
            if (m.kind == Message::Kind::binary) {
                skipped.push_back(m.data);
                continue;
            }
            return std::nullopt;
        }
        if (json_string(m.data, "type") == type) return m.data;
        skipped.push_back(m.data);
    }
}

std::string WsClient::auth(const std::string& token, const std::string& extra_fields) {
    // Both arguments are pasted in unescaped, so `extra_fields` must bring its own leading comma,
    // as in `,"client_name":"x"`.
    std::string text = R"({"type":"auth","token":")" + token + "\"" + extra_fields + "}";
    send_text(text);
    auto reply = read_type("auth_result");
    if (!reply) throw std::runtime_error("no auth_result");
    return *reply;
}

int websocket_handshake_status(int port, const std::string& target) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    websocket::stream<beast::tcp_stream&> ws(stream);
    websocket::response_type res;
    boost::system::error_code ec;
    // A refused upgrade sets `ec` but still leaves the server's response in `res`, so a 401 is
    // returned as 401 and an accepted handshake as 101.
    ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    return static_cast<int>(res.result_int());
}

std::optional<std::string> json_member(const std::string& json, const std::string& key) {
    try {
        auto v = json::parse(json);
        const auto* m = v.find(key);
        if (!m) return std::nullopt;
        // Written out from the parsed value, so a string keeps its quotes here, whereas
        // json_string() returns it without them.
        std::string out;
        wire::write(out, *m);
        return out;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> json_string(const std::string& json, const std::string& key) {
    try {
        auto v = json::parse(json);
        const auto* m = v.find(key);
        // A member of another kind counts as absent: for `{"a":1}` the key `a` gives nullopt, not
        // "1".
        if (!m || m->kind() != json::Kind::String) return std::nullopt;
        return m->as_string();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace velk::test
