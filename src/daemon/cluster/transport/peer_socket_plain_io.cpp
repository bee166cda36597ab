// Reading and writing peer frames over plain TCP.
#include "daemon/cluster/transport/peer_ws_socket_io.hpp"

namespace velk::cluster::detail {

template boost::asio::awaitable<std::optional<PeerFrame>> WsPeerSocket<ws_client::PlainLayer>::read();
template boost::asio::awaitable<void> WsPeerSocket<ws_client::PlainLayer>::write(PeerFrame frame);
template boost::asio::awaitable<void> WsPeerSocket<ws_client::PlainLayer>::heartbeat(std::chrono::seconds);

}  // namespace velk::cluster::detail
