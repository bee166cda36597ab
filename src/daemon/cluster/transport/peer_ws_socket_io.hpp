#pragma once
// WsPeerSocket's read and write, for the files that instantiate them (peer_socket_plain.cpp,
// peer_socket_tls_read.cpp, peer_socket_tls_write.cpp).
#include "daemon/cluster/transport/peer_ws_socket.hpp"
#include "ws_client/utf8_tail.hpp"

namespace velk::cluster::detail {

// How much of a message one read takes at most before it notes that the far end is still there.
inline constexpr std::size_t kReadPiece = 64 * 1024;

template <class Stream>
boost::asio::awaitable<void> WsPeerSocket<Stream>::room_for(std::size_t bytes) {
    const auto& room = frame_room();
    if (!room || bytes <= room->held()) co_return;
    reading_.store(false, std::memory_order_relaxed);
    co_await room->hold(bytes);
    waits_from_now();
}

template <class Stream>
boost::asio::awaitable<std::optional<PeerFrame>> WsPeerSocket<Stream>::read() {
    namespace asio = boost::asio;
    // Read straight into the frame's text: a copy out of a buffer would hold a large frame twice.
    std::string data;
    auto buffer = asio::dynamic_buffer(data);
    boost::system::error_code ec;
    const auto room = frame_room();
    if (room) room->reset();
    // Silence is counted while this read waits, and each piece of a long message ends it.
    waits_from_now();
    for (;;) {
        // Room for the next piece before it is read.
        const std::size_t piece = std::max<std::size_t>(1, std::min(kReadPiece, ws_.read_size_hint(kReadPiece)));
        co_await room_for(data.size() + piece);
        const auto controls = controls_;
        const std::size_t got =
            co_await ws_.async_read_some(buffer, piece, asio::redirect_error(asio::use_awaitable, ec));
        heard();
        if (ec) break;
        // A read that took a control frame alone (a ping it answered) has no message yet.
        if (got == 0 && data.empty() && controls_ != controls) continue;
        if (got > 0) waits_from_now();
        if (ws_.is_message_done()) break;
        // Room for what the frame's header says is to come, before it is read.
        co_await room_for(data.size() + ws_.read_size_hint(1));
    }
    reading_.store(false, std::memory_order_relaxed);
    if (!ec && ws_.got_text() && ws_client::ends_mid_character(data)) {
        co_await ws_.async_close(websocket::close_reason(websocket::close_code::bad_payload),
                                 asio::redirect_error(asio::use_awaitable, ec));
        ec = websocket::error::bad_frame_payload;
    }
    if (ec) read_ended();
    if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted || ec == beast::error::timeout ||
        (ec == websocket::error::bad_close_code && ws_.next_layer().refused_close()))
        co_return std::nullopt;
    if (ec) throw boost::system::system_error(ec);
    PeerFrame frame;
    frame.binary = ws_.got_binary();
    frame.data = std::move(data);
    if (room) {
        auto held = room->handed();
        held.resize(frame.data.size());
        frame.room = std::make_shared<MemoryHold>(std::move(held));
    }
    co_return frame;
}

template <class Stream>
boost::asio::awaitable<void> WsPeerSocket<Stream>::write(PeerFrame frame) {
    namespace asio = boost::asio;
    ws_.binary(frame.binary);
    boost::system::error_code ec;
    write_begins();
    const auto text = frame.text();
    co_await ws_.async_write(asio::buffer(text.data(), text.size()), asio::redirect_error(asio::use_awaitable, ec));
    write_ended();
    if (ec) throw boost::system::system_error(ec);
}

template <class Stream>
boost::asio::awaitable<void> WsPeerSocket<Stream>::heartbeat(std::chrono::seconds period) {
    namespace asio = boost::asio;
    boost::system::error_code ec;
    // An unsolicited pong: a ping would make the far end's read wait to answer it.
    const std::string payload = beat_payload(period);
    write_begins();
    co_await ws_.async_pong(websocket::ping_data(payload.data(), payload.size()),
                            asio::redirect_error(asio::use_awaitable, ec));
    write_ended();
    if (ec) throw boost::system::system_error(ec);
}

}  // namespace velk::cluster::detail
