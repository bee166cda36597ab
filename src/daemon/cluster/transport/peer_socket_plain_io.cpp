// Reading and writing peer frames over plain TCP.
#include "daemon/cluster/transport/peer_ws_socket_io.hpp"

namespace velk::cluster::detail {

template boost::asio::awaitable<std::optional<PeerFrame>> WsPeerSocket<beast::tcp_stream>::read();
template boost::asio::awaitable<void> WsPeerSocket<beast::tcp_stream>::write(PeerFrame frame);
template boost::asio::awaitable<void> WsPeerSocket<beast::tcp_stream>::heartbeat(std::chrono::seconds);

}  // namespace velk::cluster::detail
