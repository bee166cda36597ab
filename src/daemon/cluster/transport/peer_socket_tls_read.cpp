// Reading peer frames over TLS.
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "daemon/cluster/transport/peer_ws_socket_io.hpp"

namespace velk::cluster::detail {

template boost::asio::awaitable<std::optional<PeerFrame>> WsPeerSocket<ws_client::TlsLayer>::read();

}  // namespace velk::cluster::detail
