// Writing peer frames over TLS.
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "daemon/cluster/transport/peer_ws_socket_io.hpp"

namespace velk::cluster::detail {

// Explicit instantiation emits these members for the TLS layer here; `read` for the same layer is
// instantiated in its own file.
template boost::asio::awaitable<void> WsPeerSocket<ws_client::TlsLayer>::write(PeerFrame frame);
template boost::asio::awaitable<void> WsPeerSocket<ws_client::TlsLayer>::heartbeat(std::chrono::seconds);

}  // namespace velk::cluster::detail
