#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <tuple>

#include "ws_client/connect_detail.hpp"

namespace velk::ws_client::detail {

namespace asio = boost::asio;

asio::awaitable<void> connect(Lasting<boost::beast::tcp_stream> stream, Dial to) {
    // Set before the lookup, so that a slow lookup leaves the connection less of the limit.
    if (to.limit) stream->expires_after(*to.limit);
    asio::ip::tcp::resolver resolver(stream->get_executor());
    auto addresses = co_await resolver.async_resolve(to.host, to.port, asio::use_awaitable);
    if (addresses.empty()) throw boost::system::system_error(asio::error::host_not_found);
    if (!to.before_connect) {
        co_await stream->async_connect(addresses, asio::use_awaitable);
    } else {
        // A connect of a range opens each socket itself, too late for the options.
        boost::system::error_code failed = asio::error::host_not_found;
        for (const auto& entry : addresses) {
            auto& socket = stream->socket();
            boost::system::error_code ec;
            socket.close(ec);
            socket.open(entry.endpoint().protocol(), failed);
            if (failed) continue;
            to.before_connect(socket);
            std::tie(failed) = co_await stream->async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
            if (!failed || failed == boost::beast::error::timeout) break;
        }
        if (failed) throw boost::system::system_error(failed);
    }
    // A client masks its frames and writes them a few KB at a time: with Nagle's rule a large
    // message's last piece waited for the server's delayed acknowledgement (40 ms).
    boost::system::error_code ec;
    stream->socket().set_option(asio::ip::tcp::no_delay(true), ec);
    if (to.on_connected) to.on_connected(stream->socket());
}

}  // namespace velk::ws_client::detail
