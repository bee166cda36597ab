// The send paths, which are the peer sends' (peer_sends.hpp).
#include "daemon/cluster/node/node_internal.hpp"
#include "daemon/cluster/node/peer_sends.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace pm = wire::peer_message;

// Passes on the awaitable the peer sends return instead of being a coroutine itself, so nothing
// here holds the node: whoever awaits it keeps the node alive until it ends. Message and receipt
// are moved in, so the caller's copies need not outlast the call.
asio::awaitable<void> ClusterNode::send_critical(Uuid peer, wire::PeerMessage message,
                                                 std::shared_ptr<FrameReceipt> receipt) {
    return sends_->critical(peer, std::move(message), std::move(receipt));
}

bool ClusterNode::send_to(const Uuid& peer, const wire::PeerMessage& message) { return sends_->to(peer, message); }

void ClusterNode::broadcast(const wire::PeerMessage& message, const std::optional<Uuid>& except) {
    sends_->broadcast(message, except);
}

void ClusterNode::broadcast_lossy(const wire::PeerMessage& message, const std::optional<Uuid>& except) {
    sends_->broadcast_lossy(message, except);
}

void ClusterNode::announce_metrics(const wire::PeerMessage& message) { sends_->announce_metrics(message); }

// Takes the output by value and moves it on, so a caller that is done with it can move it in and
// spare a copy of what it carries.
asio::awaitable<bool> ClusterNode::send_output(Uuid peer, pm::SessionOutput output) {
    return sends_->output(peer, std::move(output));
}

void ClusterNode::broadcast_snapshot() { sends_->snapshot_to_all(); }

// The count, or its absence, comes back just as the final snapshot's send gives it; the deadline
// is a point in time, not a duration.
asio::awaitable<std::optional<std::size_t>> ClusterNode::drain(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    return sends_->final_snapshot(deadline);
}

}  // namespace velk::cluster
