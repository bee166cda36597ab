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
            if (m.in_pieces()) {
                // One frame written straight from the shared pieces.
                pieces_.clear();
                pieces_.emplace_back(m.owned.data(), m.owned.size());
                for (const auto& p : m.pieces) pieces_.emplace_back(p->data(), p->size());
                auto [e, n] = co_await ws_.async_write(pieces_, use_tuple);
                ec = e;
                break;
            }
            auto data = m.data();
            auto [e, n] = co_await ws_.async_write(asio::buffer(data.data(), data.size()), use_tuple);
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
