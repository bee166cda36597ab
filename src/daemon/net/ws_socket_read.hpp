#pragma once
// BeastClientSocket::read, for the files that instantiate it (ws_plain_read.cpp, ws_tls_read.cpp).
#include "daemon/net/ws_socket.hpp"

namespace velk::server::ws_detail {

template <typename Next>
asio::awaitable<InboundFrame> BeastClientSocket<Next>::read() {
    InboundFrame f;
    buffer_.clear();
    if (buffer_.capacity() > 64 * 1024) buffer_.shrink_to_fit();
    auto [ec, n] = co_await ws_.async_read(buffer_, use_tuple);
    if (control_seen_) {
        f.kind = InboundFrame::Kind::ping;
        co_return f;
    }
    if (ec == websocket::error::closed) {
        f.kind = InboundFrame::Kind::close;
        const auto& reason = ws_.reason();
        if (reason.code != websocket::close_code::none) {
            f.close_code = static_cast<std::uint16_t>(reason.code);
            f.close_reason = std::string(reason.reason.data(), reason.reason.size());
        }
    } else if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
        f.kind = InboundFrame::Kind::end;
    } else if (ec) {
        f.kind = InboundFrame::Kind::error;
        f.error = ec.message();
    } else {
        f.kind = ws_.got_text() ? InboundFrame::Kind::text : InboundFrame::Kind::binary;
        f.data = beast::buffers_to_string(buffer_.data());
        // Not kept until the next read: a large message would be held twice while decoded.
        buffer_.clear();
        if (buffer_.capacity() > 64 * 1024) buffer_.shrink_to_fit();
    }
    co_return f;
}

}  // namespace velk::server::ws_detail
