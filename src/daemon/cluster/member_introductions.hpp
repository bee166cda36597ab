#pragma once
// How members find each other. A peer that links is told this node's cluster settings, its peer
// entries included, and dials the members listed there; this node remembers the peer among its
// own entries. A peer that none of those entries knew (by node id or address) is a member the
// other peers may not know either: they are told of it too (with the others that link within a
// moment, in one list), so that a cluster whose members each know just one other still links
// every member to every other.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "util/uuid.hpp"
#include "wire/peer_message.hpp"

namespace velk {
struct DaemonContext;
struct ClusterSection;
}  // namespace velk

namespace velk::cluster {

class ClusterNode;

boost::asio::awaitable<void> introduce_linked_peer(std::shared_ptr<DaemonContext> state, std::shared_ptr<ClusterNode> node,
                                                   Uuid peer);

// What a peer's settings named of the members, for the news above: a peer is not told of members
// it named itself.
void note_members_named(const DaemonContext& state, const Uuid& from, const wire::peer_message::SyncClusterConfig& sync);

// Whether `section` knows the member `node_id`, or one reached at `address`.
bool knows_member(const ClusterSection& section, const Uuid& node_id, const std::string& address);

}  // namespace velk::cluster
