// Reading peer frames over TLS.
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "daemon/cluster/transport/peer_ws_socket_io.hpp"

namespace velk::cluster::detail {

template boost::asio::awaitable<std::optional<PeerFrame>> WsPeerSocket<beast::ssl_stream<beast::tcp_stream>>::read();

}  // namespace velk::cluster::detail
