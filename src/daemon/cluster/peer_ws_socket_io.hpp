#pragma once
// WsPeerSocket's read and write, for the files that instantiate them (peer_socket_plain.cpp,
// peer_socket_tls_read.cpp, peer_socket_tls_write.cpp).
#include "daemon/cluster/peer_ws_socket.hpp"

namespace velk::cluster::detail {

template <class Stream>
boost::asio::awaitable<std::optional<PeerFrame>> WsPeerSocket<Stream>::read() {
    namespace asio = boost::asio;
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (std::exchange(first_, false)) {
        ws_.control_callback();
        if (control_first_) {
            PeerFrame control;
            control.control = true;
            co_return control;
        }
    }
    if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset ||
        ec == asio::error::operation_aborted || ec == beast::error::timeout)
        co_return std::nullopt;
    if (ec) throw boost::system::system_error(ec);
    PeerFrame frame;
    frame.binary = ws_.got_binary();
    frame.data = beast::buffers_to_string(buffer.data());
    co_return frame;
}

template <class Stream>
boost::asio::awaitable<void> WsPeerSocket<Stream>::write(PeerFrame frame) {
    ws_.binary(frame.binary);
    co_await ws_.async_write(boost::asio::buffer(frame.data), boost::asio::use_awaitable);
}

}  // namespace velk::cluster::detail
