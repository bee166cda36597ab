#pragma once
// A client's message stream as the connection task sees it, whatever carries it (a WebSocket
// upgraded on /ws, or a relay tunnel stream). No Beast here.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velk::server {

enum class WsKind : std::uint8_t { text, binary, ping, pong, close };

// One outgoing message. Its bytes are owned, or shared with other connections (a broadcast
// event encoded once).
struct WsMessage {
    WsKind kind = WsKind::text;
    std::string owned;
    std::shared_ptr<const std::string> shared;

    static WsMessage text(std::string s) { return {WsKind::text, std::move(s), nullptr}; }
    static WsMessage text(std::shared_ptr<const std::string> s) { return {WsKind::text, {}, std::move(s)}; }
    static WsMessage binary(std::string s) { return {WsKind::binary, std::move(s), nullptr}; }
    static WsMessage ping() { return {WsKind::ping, {}, nullptr}; }

    std::string_view data() const { return shared ? std::string_view(*shared) : std::string_view(owned); }
};

// One item received from the client. Pongs arrive through the pong handler instead.
struct InboundFrame {
    enum class Kind { text, binary, ping, close, error, end } kind = Kind::end;
    std::string data;                        // text or binary payload
    std::optional<std::uint16_t> close_code;  // close: absent when the frame had no payload
    std::string close_reason;
    std::string error;                       // error: the reason
};

class ClientSocket {
public:
    virtual ~ClientSocket() = default;

    // The executor every operation of this socket must run on.
    virtual boost::asio::any_io_executor executor() const = 0;
    // The largest incoming message accepted.
    virtual void set_read_limit(std::uint64_t bytes) = 0;
    // Called (on the socket's executor) for every pong received while a read is in progress.
    virtual void set_pong_handler(std::function<void()> on_pong) = 0;
    // While on, a ping, pong or other control frame ends the pending read as a `ping` item
    // (before authentication only a text message may come first).
    virtual void report_control_frames(bool on) = 0;

    virtual boost::asio::awaitable<InboundFrame> read() = 0;
    // Sends and flushes one message; the failure's text, or nothing on success.
    virtual boost::asio::awaitable<std::optional<std::string>> write(const WsMessage& message) = 0;
    // A close handshake without status code (unless one was sent already); errors ignored.
    virtual boost::asio::awaitable<void> close() = 0;
};

}  // namespace velk::server
