#pragma once
// A client's message stream as the connection task sees it, whatever carries it (a WebSocket
// upgraded on /ws, or a relay tunnel stream). No Beast here.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/memory_budget.hpp"
#include "daemon/net/login_gate.hpp"
#include "platform/tcp_send_queue.hpp"
#include "util/awaitable.hpp"

namespace velk::net {

enum class WsKind : std::uint8_t { text, binary, ping, pong, close };

// What a client is told of a message larger than its connection may hold, when another that large
// is held already and its turn did not come.
inline constexpr std::string_view kNoMessageRoom =
    "no room for a message this large: the daemon holds another one as large; send it again later";

// One outgoing message. Its bytes are owned, or shared with other connections (a broadcast
// event encoded once), or an owned head followed by shared pieces (session output: the frame
// header, then the chunks as every reader of the session shares them).
struct WsMessage {
    WsKind kind = WsKind::text;
    std::string owned;
    std::shared_ptr<const std::string> shared;
    std::vector<std::shared_ptr<const std::string>> pieces{};  // written after `owned`, never joined
    mutable std::shared_ptr<const std::string> joined{};       // data() of a message in pieces

    static WsMessage text(std::string s) { return {WsKind::text, std::move(s), nullptr}; }
    static WsMessage text(std::shared_ptr<const std::string> s) { return {WsKind::text, {}, std::move(s)}; }
    static WsMessage binary(std::string s) { return {WsKind::binary, std::move(s), nullptr}; }
    static WsMessage binary(std::string head, std::vector<std::shared_ptr<const std::string>> pieces) {
        return {WsKind::binary, std::move(head), nullptr, std::move(pieces)};
    }
    static WsMessage ping() { return {WsKind::ping, {}, nullptr}; }

    bool in_pieces() const { return !pieces.empty(); }
    std::size_t size() const {
        std::size_t n = shared ? shared->size() : owned.size();
        for (const auto& p : pieces) n += p->size();
        return n;
    }
    std::uint8_t first_byte() const {
        auto head = shared ? std::string_view(*shared) : std::string_view(owned);
        if (!head.empty()) return static_cast<std::uint8_t>(head[0]);
        for (const auto& p : pieces)
            if (!p->empty()) return static_cast<std::uint8_t>((*p)[0]);
        return 0;
    }
    // The whole payload; a message in pieces is joined once, on first use (not on the way out).
    std::string_view data() const {
        if (pieces.empty()) return shared ? std::string_view(*shared) : std::string_view(owned);
        if (!joined) {
            std::string all;
            all.reserve(size());
            all += owned;
            for (const auto& p : pieces) all += *p;
            joined = std::make_shared<const std::string>(std::move(all));
        }
        return *joined;
    }
};

// One item received from the client. Pongs arrive through the pong handler instead.
struct InboundFrame {
    // too_large: a text message past the limit its head named; `data` holds that head and `size`
    // the message's length (the rest was read and dropped).
    enum class Kind { text, binary, ping, close, error, end, too_large } kind = Kind::end;
    std::string data;  // text or binary payload
    std::uint64_t size = 0;
    std::optional<std::uint16_t> close_code;  // close: absent when the frame had no payload
    std::string close_reason;
    std::string error;  // error: the reason
    // too_large: why, when the daemon had no room for it rather than it was past its limit.
    std::string refusal;
    // What `data` holds of the reads' budget, when the socket has one.
    MemoryHold hold;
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
    // While on, a ping, pong or other control frame closes the connection and ends the pending
    // read as a `ping` item (before authentication only a text message may come first).
    virtual void report_control_frames(bool on) = 0;
    // The limit of a text message, from its head (nothing: the read limit holds). A message
    // past it is read and dropped, not kept (a transport that cannot tell early keeps it).
    // No limit is `floor` or below: a message of at most `floor` bytes need not be asked about.
    using HeadLimit = std::function<std::optional<std::uint64_t>(std::string_view head)>;
    virtual void limit_by_head(HeadLimit limit, std::uint64_t floor = 0) {}
    // The budget a message's bytes are taken from as they arrive (piece by piece, before each
    // piece is read): with no room, nothing more is read until there is, so the client waits.
    // The frame's `hold` keeps what its data took.
    virtual void hold_reads_in(std::shared_ptr<MemoryBudget> budget) {}

    virtual boost::asio::awaitable<InboundFrame> read() = 0;
    // Sends and flushes one message; the failure's text, or nothing on success.
    virtual boost::asio::awaitable<std::optional<std::string>> write(WsMessage message) = 0;
    // Sends data messages (text or binary) from the front of `messages` at once, in one call to
    // the socket, while no other write is under way; how many it sent whole. What the socket took
    // of the one after them is finished by the write() of it, which must be the next write.
    virtual std::size_t send_now(std::span<const WsMessage* const> messages) { return 0; }
    // A close handshake without status code (unless one was sent already, or one was set);
    // errors ignored.
    virtual boost::asio::awaitable<void> close() = 0;
    // The status code close() sends. On the socket's executor.
    virtual void set_close_code(std::uint16_t code) {}
    // The reason close() sends beside that code (at most 123 bytes of it). On the socket's executor.
    virtual void set_close_reason(std::string reason) {}
    // This daemon's end of the TCP connection, where the client's stream is one.
    virtual std::optional<boost::asio::ip::tcp::endpoint> local_endpoint() const { return std::nullopt; }
    // Who the client is where its address does not tell it apart: a tunnel client's endpoint id.
    virtual std::optional<std::string> client_key() const { return std::nullopt; }
    // The Origin its opening request named: a browser names the page that opened it.
    virtual std::optional<std::string> origin() const { return std::nullopt; }
    // The transport's own guard of the login, beside the limiter of the client's address.
    virtual std::shared_ptr<LoginGate> login_gate() const { return nullptr; }
    // The client authenticated: it no longer counts among the unauthenticated connections.
    virtual void authenticated() {}
    // Closes the connection at once, from any thread; pending reads and writes fail.
    virtual void abort() {}
    // What the kernel still holds of what was written to the client, where the client's stream
    // is a TCP connection of the daemon's own. On the socket's executor.
    virtual std::optional<platform::TcpSendQueue> send_queue() const { return std::nullopt; }
    // Keeps at most about `bytes` of what is written unsent in the kernel (0: no bound), so that
    // what waits for a slow client waits where the daemon can still let it go.
    virtual void limit_unsent(std::size_t bytes) {}
};

}  // namespace velk::net
