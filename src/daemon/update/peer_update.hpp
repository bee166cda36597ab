#pragma once
// What a member drives of this node's updates: SelfUpdateFromUrl and EnableTls (either answers the
// driver, and restarts when it succeeded) and SyncRemoteUpdateConfig, saved as a local edit is.
#include <memory>
#include <optional>
#include <string>

#include "daemon/update/update_needs.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"

namespace velk {
class ClusterLink;
class PeerServers;
struct PeerAck;
}  // namespace velk

namespace velk::update {

void register_peer_update_servers(PeerServers& servers, NeedsOf<UpdateNeeds> needs);

// Asks `peer` to update itself from the manifest and waits for its answer; a failed relay yields
// (false, "Relay failed: …"), "Relay failed: not in a cluster" on a daemon that runs no cluster node.
boost::asio::awaitable<PeerAck> relay_self_update(std::shared_ptr<ClusterLink> cluster, Uuid peer,
                                                  std::string manifest_url, std::optional<std::string> token,
                                                  bool refresh_artifacts);

}  // namespace velk::update
