#pragma once
// What a member drives of this node's updates: SelfUpdateFromUrl and EnableTls (either answers the
// driver, and restarts when it succeeded) and SyncRemoteUpdateConfig, saved as a local edit is.
#include "daemon/update/update_needs.hpp"

namespace velk {
class PeerServers;
}

namespace velk::update {

void register_peer_update_servers(PeerServers& servers, NeedsOf<UpdateNeeds> needs);

}  // namespace velk::update
