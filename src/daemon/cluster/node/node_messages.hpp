#pragma once
// What the node's own servers of peer messages (register_node_servers) reach of the node that
// read a message: its parts, each of which serves what it keeps. The node hands it with each call
// (PeerCall::link), with the link the message came on.

#include <memory>

#include "daemon/core/memory_budget.hpp"
#include "daemon/core/peer_servers.hpp"

namespace velk::replication {
class ClusterState;
}

namespace velk::cluster {

class ForwardedServing;
class LinkLifecycle;
class LinkTable;
class NodeHost;
class RelayedOutput;
class RemoteOutput;
class SnapshotOrder;
class WaitingRequests;
struct NodeLink;

struct NodeMessageReach {
    replication::ClusterState& state;
    SnapshotOrder& snapshot_order;
    LinkTable& table;
    RelayedOutput& relay;
    WaitingRequests& waiting;
    NodeHost& host;
    // Closes a peer's connections whose snapshots could not be ordered.
    LinkLifecycle& lifecycle;
    // Serves a peer's requests apart from the link they came on.
    ForwardedServing& serving;
    // Serves a peer's subscriptions apart from their link, and hands what a peer streams to this
    // node's followers.
    RemoteOutput& output;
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
