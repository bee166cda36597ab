// The node's peer port (peer_port.hpp), and the links that come through the relay tunnel instead.
#include "daemon/cluster/node/link_admission.hpp"
#include "daemon/cluster/node/node_internal.hpp"
#include "daemon/cluster/node/peer_port.hpp"

namespace velk::cluster {

namespace asio = boost::asio;

std::uint16_t ClusterNode::listening_port() const { return port_->port(); }

asio::awaitable<void> ClusterNode::serve_tunnel_link(std::shared_ptr<PeerSocket> socket) {
    co_await admission_->accept(std::move(socket));
}

}  // namespace velk::cluster
