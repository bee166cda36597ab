#pragma once
// The SSH vault key every member shares: taken from the cluster settings a member sends when its
// owner ranks first, saved with them, and the vault re-sealed with it once they are saved.
#include "daemon/ssh/ssh_needs.hpp"

namespace velk {
class PeerServers;
}

namespace velk::ssh {

void register_peer_ssh_key_sync(PeerServers& servers, NeedsOf<SshNeeds> needs);

}  // namespace velk::ssh
