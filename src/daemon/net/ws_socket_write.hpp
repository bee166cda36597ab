/*
 * Sends data messages, pings, pongs and closes on the WebSocket. Where the stream gathers, a data
 * frame is first tried straight on the socket, and Beast's asynchronous write takes over for what
 * is left. send_now does this for a batch without waiting and notes in carried_ how much of the
 * first unfinished frame went out, so the next write must be given that very message.
 */
#pragma once
// BeastClientSocket::write and close, for the files that instantiate them (ws_plain_write.cpp,
// ws_tls_write.cpp).
#include "daemon/net/ws_socket.hpp"

namespace velk::net::ws_detail {

template <typename Next>
asio::awaitable<std::optional<std::string>> BeastClientSocket<Next>::write(WsMessage m) {
    boost::system::error_code ec;
    switch (m.kind) {
        case WsKind::text:
        case WsKind::binary: {
            ws_.text(m.kind == WsKind::text);
            // One frame written straight from the message's buffers (a message in pieces: its
            // head, then the shared pieces).
            pieces_.clear();
            if (m.in_pieces()) {
                pieces_.emplace_back(m.owned.data(), m.owned.size());
                for (const auto& p : m.pieces) pieces_.emplace_back(p->data(), p->size());
            } else {
                auto data = m.data();
                pieces_.emplace_back(data.data(), data.size());
            }
            if constexpr (WsLayer<Next>::gathers) {
                auto now = typename WsLayer<Next>::Gather::SendNow{};
                // A frame send_now began is continued, not tried afresh: with carried_ at 500,
                // now.sent becomes 500 and carried_ goes back to 0.
                if (carried_ > 0)
                    now.sent = std::exchange(carried_, 0);
                else if (ws_.is_open())
                    now = gather().send_now(m.kind == WsKind::text, pieces_);
                if (now.whole) break;
                // Tells the layer below which buffers the coming frame consists of and how much of
                // it has already left, as Beast is still handed the whole message.
                gather().gather_next_frame(pieces_, now.sent);
            }
            auto [e, n] = co_await ws_.async_write(pieces_, use_tuple);
            // Cleared after success and failure alike: the buffers point into m, which ends with
            // this coroutine.
            if constexpr (WsLayer<Next>::gathers) gather().gather_next_frame({});
            ec = e;
            break;
        }
        case WsKind::ping: {
            auto [e] = co_await ws_.async_ping({}, use_tuple);
            ec = e;
            break;
        }
        case WsKind::pong: {
            auto [e] = co_await ws_.async_pong({}, use_tuple);
            ec = e;
            break;
        }
        case WsKind::close: {
            auto [e] = co_await ws_.async_close(websocket::close_reason{}, use_tuple);
            ec = e;
            break;
        }
    }
    if (ec) co_return ec.message();
    co_return std::nullopt;
}

template <typename Next>
std::size_t BeastClientSocket<Next>::send_now(std::span<const WsMessage* const> messages) {
    if constexpr (!WsLayer<Next>::gathers) {
        return 0;
    } else {
        using Layer = typename WsLayer<Next>::Gather;
        if (!ws_.is_open() || carried_ > 0) return 0;
        batch_.clear();
        std::size_t count = 0;
        for (const auto* m : messages) {
            // A ping, pong or close ends the batch, so no later message overtakes it.
            if (m->kind != WsKind::text && m->kind != WsKind::binary) break;
            if (m->in_pieces()) {
                batch_.emplace_back(m->owned.data(), m->owned.size());
                for (const auto& p : m->pieces) batch_.emplace_back(p->data(), p->size());
            } else {
                auto data = m->data();
                batch_.emplace_back(data.data(), data.size());
            }
            ++count;
        }
        // The buffers are all in place: each frame's span of them.
        typename Layer::Frame frames[Layer::kSendNowFrames];
        count = std::min(count, std::size(frames));
        for (std::size_t i = 0, at = 0; i < count; ++i) {
            const auto* m = messages[i];
            // A message in pieces takes one buffer for its head and one for each piece: with two
            // pieces its span is 0 to 2, and a plain message after it starts at 3.
            const std::size_t n = m->in_pieces() ? 1 + m->pieces.size() : 1;
            frames[i] = {m->kind == WsKind::text, std::span<const asio::const_buffer>(batch_).subspan(at, n)};
            at += n;
        }
        const auto now = gather().send_now(std::span<const typename Layer::Frame>(frames, count));
        carried_ = now.sent;
        return now.frames;
    }
}

template <typename Next>
asio::awaitable<void> BeastClientSocket<Next>::close() {
    if (!ws_.is_open()) co_return;
    auto reason = close_code_ ? websocket::close_reason(static_cast<websocket::close_code>(*close_code_))
                              : websocket::close_reason{};
    // A reason goes out only along with a code, cut to what the close frame has room for.
    if (close_code_)
        reason.reason.assign(close_reason_.data(), std::min(close_reason_.size(), reason.reason.max_size()));
    co_await ws_.async_close(reason, use_tuple);
}

}  // namespace velk::net::ws_detail
