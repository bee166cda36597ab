#pragma once
// The peers this node remembers in config.toml (`peer_nodes`): kept up to date from the live
// links, and listed in the cluster status while they are offline.
#include <optional>
#include <set>
#include <string>

#include "util/uuid.hpp"
#include "wire/cluster.hpp"

namespace velk {
struct ClusterSection;
struct PeerEntry;
}  // namespace velk

namespace velk::cluster {

// Records that `node_id` (named `display_name`, if known) is reached at `peer_address` and over
// the tunnel endpoint, if any: one entry for each member, by its node id, beside the operator's
// own `peers`, which stay as written. One host holds one node: addresses on the peer's host leave
// the other entries, except those in `kept` (configured peers and other live links, since several
// daemons may share a machine). Returns whether the section changed.
bool record_peer_identity(ClusterSection& section, const Uuid& node_id, const std::optional<std::string>& display_name,
                          const std::string& peer_address, const std::optional<std::string>& tunnel_endpoint_id,
                          const std::set<std::string>& kept);

// A remembered peer without a live link, as the cluster status lists it.
wire::NodeInfo remembered_peer_info(const PeerEntry& entry);

}  // namespace velk::cluster
