#pragma once
// BeastClientSocket::read, for the files that instantiate it (ws_plain_read.cpp, ws_tls_read.cpp).
#include <boost/asio/buffer.hpp>

#include <functional>

#include "daemon/core/room_wait.hpp"
#include "daemon/net/ws_socket.hpp"
#include "ws_client/utf8_tail.hpp"

namespace velk::net::ws_detail {

// A message is read a piece at a time straight into the text the connection takes (a copy of a
// large message would double what it costs), and its head is looked at once it has arrived.
inline constexpr std::size_t kReadPiece = 1 << 20;
// A message's first piece at most: what a connection's floor holds of it.
inline constexpr std::size_t kFirstPiece = 64 * 1024;
inline constexpr std::size_t kHeadBytes = 256;
// A frame up to this size, whole and unfragmented, is read without Beast on plain TCP.
inline constexpr std::size_t kDirectFrame = 16384;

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

// `held` grown by `more` once there is room for it: without room the client's bytes stay in its
// socket for as long as its connection holds what it may (its own unread answers, say). A message
// larger than the connection may hold, or one that holds a part of itself and finds the levels
// above full, waits a while for the oversize room's turn: false when none came, or the socket
// closed while it waited.
inline asio::awaitable<bool> piece_room(Lasting<MemoryHold> held, std::size_t more, std::function<bool()> closed,
                                        std::function<void()> cut) {
    if (held->try_grow(more)) co_return true;
    RoomWait wait;
    wait.given_up = std::move(closed);
    wait.cut = std::move(cut);
    wait.most_is_oversize = true;
    wait.part_is_oversize = true;
    if (held->bytes() + more <= held->budget()->capacity()) wait.quiet = RoomWait::Clock::duration::max();
    const auto outcome = co_await take_room(held, more, std::move(wait));
    co_return outcome == RoomOutcome::taken;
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
    const std::uint64_t max = std::min<std::uint64_t>(kDirectFrame, ws_.read_message_max());
    while (ws_.is_open() && ws_.is_message_done() && in.at_frame_start()) {
        const auto frame = in.peek_data_frame(max);
        if (frame.status == Frame::Status::whole) {
            // Its room before it is taken, or Beast's read below waits for it.
            MemoryHold room(read_budget_, 0);
            if (read_budget_ && !room.try_grow(frame.length)) break;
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
            if (room) {
                room.resize(f.data.size());
                f.hold = std::move(room);
            }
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
    const auto closed = [this] { return !beast::get_lowest_layer(ws_).socket().is_open(); };
    const auto cut = [weak = self_] {
        if (auto self = weak.lock()) self->abort();
    };
    do {
        std::size_t n = 0;
        if (dropping) {
            discard_.clear();
            auto [e, got] = co_await ws_.async_read_some(discard_, kReadPiece, use_tuple);
            ec = e;
            n = got;
        } else {
            // Room for the next piece before it is read: a message's first piece from the
            // connection's floor, the next ones as the frame says they come.
            const std::size_t piece = std::max<std::size_t>(
                1, std::min(data.empty() ? kFirstPiece : kReadPiece, ws_.read_size_hint(kReadPiece)));
            if (read_budget_ && !hold) hold = MemoryHold(read_budget_, 0);
            if (read_budget_ && hold.bytes() < data.size() + piece) {
                auto room = piece_room(hold, data.size() + piece - hold.bytes(), closed, cut);
                const bool got = co_await std::move(room);
                if (!got) {
                    if (closed()) {
                        f.kind = InboundFrame::Kind::end;
                        co_return f;
                    }
                    // No turn of the oversize room came: the rest is read and dropped.
                    dropping = true;
                    f.refusal = std::string(kNoMessageRoom);
                    data.resize(std::min(data.size(), kHeadBytes));
                    data.shrink_to_fit();
                    hold.resize(data.size());
                    continue;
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
