// Requests forwarded to the node that serves them (forwarded_asks.hpp), peers' requests served
// here (forwarded_serving.hpp), and session output sent to a peer.
#include "daemon/cluster/node/forwarded_asks.hpp"
#include "daemon/cluster/node/forwarded_serving.hpp"
#include "daemon/cluster/node/node_internal.hpp"
#include "wire/output_frame.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace pm = wire::peer_message;

asio::awaitable<std::string> ClusterNode::forward_request(Uuid target, std::string payload,
                                                          std::chrono::milliseconds timeout, OnLinkEnd on_end) {
    return asks_->ask(target, std::move(payload), timeout, on_end);
}

asio::awaitable<bool> ClusterNode::send_output(Uuid peer, pm::SessionOutput output) {
    auto link = link_of(peer);
    if (!link) co_return false;
    PeerFrame frame{true, wire::encode_peer_output_frame(output)};
    co_return co_await link->queue->push_waiting(std::move(frame), true);
}

}  // namespace velk::cluster
