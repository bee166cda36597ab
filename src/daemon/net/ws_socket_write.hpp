#pragma once
// BeastClientSocket::write and close, for the files that instantiate them (ws_plain_write.cpp,
// ws_tls_write.cpp).
#include "daemon/net/ws_socket.hpp"

namespace velk::net::ws_detail {

template <typename Next>
asio::awaitable<std::optional<std::string>> BeastClientSocket<Next>::write(const WsMessage& m) {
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
                const auto now = ws_.is_open() ? ws_.next_layer().send_now(m.kind == WsKind::text, pieces_)
                                               : typename WsLayer<Next>::type::SendNow{};
                if (now.whole) break;
                ws_.next_layer().gather_next_frame(pieces_, now.sent);
            }
            auto [e, n] = co_await ws_.async_write(pieces_, use_tuple);
            if constexpr (WsLayer<Next>::gathers) ws_.next_layer().gather_next_frame({});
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
asio::awaitable<void> BeastClientSocket<Next>::close() {
    if (ws_.is_open()) co_await ws_.async_close(websocket::close_reason{}, use_tuple);
}

}  // namespace velk::net::ws_detail
