#pragma once
// An accepted connection handed to the loop that serves it. Accepted on the listener's own loop
// and moved afterwards, so no serving loop is picked (and made, with its thread) for a
// connection that has not come yet.
#include <unistd.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace velk::net {

// `socket` on `executor`; on failure `ec` is set and the connection is closed.
inline boost::asio::ip::tcp::socket moved_to(boost::asio::ip::tcp::socket socket,
                                             const boost::asio::any_io_executor& executor,
                                             boost::system::error_code& ec) {
    boost::asio::ip::tcp::socket out(executor);
    const auto protocol = socket.local_endpoint(ec).protocol();
    if (ec) return out;
    const auto fd = socket.release(ec);
    if (ec) return out;
    out.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    return out;
}

}  // namespace velk::net
