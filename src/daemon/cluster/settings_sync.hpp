#pragma once
// Settings every member shares, as peers send them: the cluster section with its peer list and
// token and the relay tunnel switch, with the parts the domains take of it (the SSH vault key);
// the update and notes modules take the remote-update and notes settings. Each is saved with the
// same atomic save as a local edit before it takes effect.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/cluster/cluster_needs.hpp"
#include "daemon/cluster/member_introductions.hpp"
#include "daemon/cluster/node_hooks.hpp"
#include "daemon/config/daemon_config.hpp"
#include "util/uuid.hpp"
#include "wire/peer_message.hpp"

namespace velk {
class PeerServers;
}  // namespace velk

namespace velk::cluster {

class ClusterNode;

// Takes SyncClusterConfig from peers, with the domains' parts of it (the update and notes
// modules take their own settings); the adoptions and removals it tells are carried out by
// `member_change`. What changed this node's token or its members goes on to its other peers.
void register_settings_sync(PeerServers& servers, NeedsOf<ClusterNeeds> needs, NodeHooks::MemberChange member_change);
// What a newly connected peer is told of this node's cluster settings (the domains tell it of
// their own as they registered in PeerServers); a member that none of this node's links knew of
// is told to its other peers too, so that they link to it.
void send_settings_to_peer(const ClusterNeeds& needs, const std::shared_ptr<ClusterNode>& node, LinkedPeer peer);
// config.toml names a certificate other than the one the daemon serves (a renewal, to serve from
// its next start): the members are told over their links, which the current one authenticates.
void announce_renewed_certificate(const std::shared_ptr<ClusterNode>& node, const DaemonConfig& config);
// The daemon's parts that introduce linked members to each other.
IntroductionParts introduction_parts(const ClusterNeeds& needs);

// An address this node must be linked to, with the member it leads to when that is known.
struct MemberAddress {
    std::string addr;
    std::optional<Uuid> node_id;
    friend bool operator==(const MemberAddress&, const MemberAddress&) = default;
};

// What one SyncClusterConfig does to a configuration (before it is saved), the domains' parts
// aside.
struct ConfigSyncResult {
    bool restart = false;             // the tunnel switch changed
    std::vector<MemberAddress> dial;  // where this node must be linked to
};
ConfigSyncResult merge_cluster_config_sync(DaemonConfig& config, const Uuid& own_node_id,
                                           const wire::peer_message::SyncClusterConfig& sync);
// Merges a peer's member entries into `entries`; addresses of `own_hosts` and this node's own
// entry are left out.
void merge_peer_entries(std::vector<PeerEntry>& entries, const std::vector<wire::PeerEntry>& incoming,
                        const Uuid& own_node_id, const std::set<std::string>& own_hosts);

}  // namespace velk::cluster
