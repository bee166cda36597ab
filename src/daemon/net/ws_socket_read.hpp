#pragma once
// BeastClientSocket::read, for the files that instantiate it (ws_plain_read.cpp, ws_tls_read.cpp).
#include <boost/asio/buffer.hpp>

#include <functional>

#include "daemon/net/ws_socket.hpp"
#include "ws_client/utf8_tail.hpp"

namespace velk::net::ws_detail {

// A message is read a piece at a time straight into the text the connection takes (a copy of a
// large message would double what it costs), and its head is looked at once it has arrived.
inline constexpr std::size_t kReadPiece = 1 << 20;
// Read without asking the budget: what a connection may hold of a message whatever the others hold.
inline constexpr std::size_t kFirstPiece = 64 * 1024;
inline constexpr std::size_t kHeadBytes = 256;
// A frame up to this size, whole and unfragmented, is read without Beast on plain TCP.
inline constexpr std::size_t kSmallFrame = 16384;

// A connection that ended without fault: closed by the client, reset by it as it went, or
// ended by the daemon itself (its stop, or a connection it let go), which cancels the read.
inline bool ended(const boost::system::error_code& ec) {
    return ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == asio::error::operation_aborted ||
           ec == asio::error::connection_reset;
}

// What a message read through Beast comes to: its close, its end or error, or its text (only its
// head when it was too large, `dropping` the rest).
template <typename Ws>
void finish_message(InboundFrame& f, Ws& ws, const boost::system::error_code& ec, std::string data, std::uint64_t size,
                    bool dropping) {
    if (ec == websocket::error::closed) {
        f.kind = InboundFrame::Kind::close;
        const auto& reason = ws.reason();
        if (reason.code != websocket::close_code::none) {
            f.close_code = static_cast<std::uint16_t>(reason.code);
            f.close_reason = std::string(reason.reason.data(), reason.reason.size());
        }
    } else if (const auto& refused = ws.next_layer().refused_close();
               ec == websocket::error::bad_close_code && refused) {
        // A close Beast refuses but may be sent, answered with its own code.
        f.kind = InboundFrame::Kind::close;
        f.close_code = refused->code;
        f.close_reason = refused->reason;
    } else if (ended(ec)) {
        f.kind = InboundFrame::Kind::end;
    } else if (ec) {
        f.kind = InboundFrame::Kind::error;
        f.error = ec.message();
    } else if (dropping) {
        f.kind = InboundFrame::Kind::too_large;
        f.data = std::move(data);
        f.size = size;
    } else {
        f.kind = ws.got_text() ? InboundFrame::Kind::text : InboundFrame::Kind::binary;
        f.data = std::move(data);
        f.size = size;
    }
}

// `held` grown to `wanted` once there is room for it: without room the client's bytes stay in its
// socket. Empty once `open` says the socket closed while it waited.
inline asio::awaitable<MemoryHold> piece_room(std::shared_ptr<MemoryBudget> budget, MemoryHold held, std::size_t wanted,
                                              std::function<bool()> open) {
    if (held.try_grow(wanted - held.bytes())) co_return held;
    // Taken afresh rather than grown: a message larger than the whole budget is read on once the
    // connection holds little else, which the part it holds already must not stand in the way of.
    held.reset();
    while (true) {
        auto taking = budget->take(wanted, MemoryBudget::Clock::now() + std::chrono::seconds(1));
        if (co_await std::move(taking)) co_return MemoryHold(std::move(budget), wanted);
        if (!open()) co_return MemoryHold{};
    }
}

template <typename Next>
asio::awaitable<std::optional<InboundFrame>> BeastClientSocket<Next>::read_small_frame() {
    InboundFrame f;
    std::string data;
    // Between messages, a small data frame is taken as it arrives; anything else, or a frame
    // Beast would refuse (text that is not UTF-8), is left to Beast's read below.
    auto& in = gather().next_layer();
    using Frame = typename std::remove_reference_t<decltype(in)>::DataFrame;
    using Fill = typename std::remove_reference_t<decltype(in)>::Fill;
    const std::uint64_t max = std::min<std::uint64_t>(kSmallFrame, ws_.read_message_max());
    while (ws_.is_open() && ws_.is_message_done() && in.at_frame_start()) {
        const auto frame = in.peek_data_frame(max);
        if (frame.status == Frame::Status::whole) {
            in.unmask(frame, data);
            if (frame.text && !websocket::detail::check_utf8(data.data(), data.size())) break;
            in.take(frame);
            f.kind = frame.text ? InboundFrame::Kind::text : InboundFrame::Kind::binary;
            f.size = data.size();
            if (frame.text && head_limit_ && data.size() > head_floor_)
                if (auto limit = head_limit_(data); limit && data.size() > *limit) {
                    f.kind = InboundFrame::Kind::too_large;
                    data.resize(std::min(data.size(), kHeadBytes));
                    data.shrink_to_fit();
                }
            f.data = std::move(data);
            co_return f;
        }
        if (frame.status == Frame::Status::other) break;
        const auto fill = in.fill_now();
        if (fill == Fill::got) continue;
        if (fill == Fill::failed) break;  // Beast's read reports it
        auto [ec] = co_await beast::get_lowest_layer(ws_).socket().async_wait(asio::socket_base::wait_read, use_tuple);
        if (ec) {
            f.kind = ended(ec) ? InboundFrame::Kind::end : InboundFrame::Kind::error;
            if (!ended(ec)) f.error = ec.message();
            co_return f;
        }
    }
    co_return std::nullopt;
}

template <typename Next>
asio::awaitable<InboundFrame> BeastClientSocket<Next>::read() {
    InboundFrame f;
    std::string data;
    if constexpr (WsLayer<Next>::gathers) {
        auto small = read_small_frame();
        if (auto taken = co_await std::move(small)) co_return std::move(*taken);
    }
    std::optional<std::uint64_t> limit;
    bool head_seen = head_limit_ == nullptr;
    bool dropping = false;
    std::uint64_t size = 0;
    boost::system::error_code ec;
    MemoryHold hold;
    do {
        std::size_t n = 0;
        if (dropping) {
            discard_.clear();
            auto [e, got] = co_await ws_.async_read_some(discard_, kReadPiece, use_tuple);
            ec = e;
            n = got;
        } else {
            std::size_t piece = kReadPiece;
            if (read_budget_ && !hold) {
                // A message's first bytes are read whatever the room: a small request always passes.
                hold = MemoryHold(read_budget_, 0);
                hold.resize(kFirstPiece);
                piece = kFirstPiece;
            } else if (read_budget_ && hold.bytes() < data.size() + kReadPiece) {
                auto room = piece_room(read_budget_, std::move(hold), data.size() + kReadPiece,
                                       [this] { return beast::get_lowest_layer(ws_).socket().is_open(); });
                hold = co_await std::move(room);
                if (!hold) {
                    f.kind = InboundFrame::Kind::end;
                    co_return f;
                }
            }
            auto buffer = asio::dynamic_buffer(data);
            auto [e, got] = co_await ws_.async_read_some(buffer, piece, use_tuple);
            ec = e;
            n = got;
        }
        if (ec || control_seen_) break;
        size += n;
        if (!head_seen && (data.size() >= kHeadBytes || ws_.is_message_done())) {
            head_seen = true;
            if (ws_.got_text()) limit = head_limit_(data);
        }
        if (limit && size > *limit && !dropping) {
            dropping = true;
            data.resize(std::min(data.size(), kHeadBytes));
            data.shrink_to_fit();
        } else if (head_seen && !dropping && !ws_.is_message_done() && data.size() >= kReadPiece) {
            // Room for all a large message's kind may hold (for a kind without a cap of its own,
            // all the connection takes), taken once: growing by copies would hold the text twice
            // at each step. Pages not written to cost nothing.
            const std::uint64_t room = limit ? *limit : ws_.read_message_max();
            if (data.capacity() < room) data.reserve(room);
        }
    } while (!ws_.is_message_done());
    discard_.clear();
    if (discard_.capacity() > 64 * 1024) discard_.shrink_to_fit();
    if (control_seen_) {
        f.kind = InboundFrame::Kind::ping;
        co_return f;
    }
    if (!ec && !dropping && ws_.got_text() && ws_client::ends_mid_character(data)) {
        co_await ws_.async_close(websocket::close_reason(websocket::close_code::bad_payload), use_tuple);
        f.kind = InboundFrame::Kind::error;
        f.error = beast::error_code(websocket::error::bad_frame_payload).message();
        co_return f;
    }
    finish_message(f, ws_, ec, std::move(data), size, dropping);
    if (hold) {
        hold.resize(f.data.size());
        f.hold = std::move(hold);
    }
    co_return f;
}

}  // namespace velk::net::ws_detail
