#pragma once
// What the node's own servers of peer messages (register_node_servers) reach of the node that
// read a message: its parts, and the steps that stay the node's. The node hands it with each call
// (PeerCall::link), with the link the message came on.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "daemon/core/memory_budget.hpp"
#include "daemon/core/peer_servers.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/peer_message.hpp"

namespace velk::replication {
class ClusterState;
}

namespace velk::cluster {

class LinkTable;
class NodeHost;
class RelayedOutput;
class SnapshotOrder;
class WaitingRequests;
struct NodeLink;
struct StartSignal;

struct NodeMessageReach {
    replication::ClusterState& state;
    SnapshotOrder& snapshot_order;
    LinkTable& table;
    RelayedOutput& relay;
    WaitingRequests& waiting;
    NodeHost& host;
    // Closes the peer's connections among `link_ids` that stand.
    std::function<void(const Uuid& peer, const std::vector<std::uint64_t>& link_ids)> close_links;
    // A request read on the link after this node's silence there: served once the link shows it
    // stands.
    std::function<void(std::shared_ptr<NodeLink>, wire::peer_message::ForwardedRequest)> serve_unless_given_up;
    // Serves a peer's request, read on `link`, apart from the link; `room`: what its frame took.
    std::function<void(std::shared_ptr<NodeLink> link, wire::peer_message::ForwardedRequest,
                       std::shared_ptr<MemoryHold> room)>
        serve_forwarded;
    // Serves a peer's subscription apart from its link; the signal fires once its stream began.
    std::function<std::shared_ptr<StartSignal>(const Uuid& from, wire::peer_message::SubscribeOutput)> subscribe_output;
    std::function<bool(const Uuid& from, wire::peer_message::SessionOutput&)> deliver_output;
    std::function<void(const Uuid& from, const wire::peer_message::SessionResyncRequired&)> deliver_resync;
};

// What a call of one of the node's own servers carries.
struct NodeMessageContext final : PeerLinkContext {
    NodeMessageContext(std::shared_ptr<const void> owner, const NodeMessageReach& node, std::shared_ptr<NodeLink> link)
        : owner(std::move(owner)), node(node), link(std::move(link)) {}
    // Kept alive while the call runs.
    std::shared_ptr<const void> owner;
    const NodeMessageReach& node;
    std::shared_ptr<NodeLink> link;
    // The room the message's frame took of its peer's budget, for a server that keeps what it
    // holds beyond the call (a request served apart from its link).
    std::shared_ptr<MemoryHold> room;
};

}  // namespace velk::cluster
