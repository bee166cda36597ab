#pragma once
// The peer messages of cluster administration: renames, forget messages, node commands and
// defaults and their announcements, the acknowledgements of relayed actions, and an executable
// sent by another node.
#include "daemon/cluster/admin/admin_needs.hpp"

namespace velk {
class PeerServers;
}

namespace velk::cluster::admin {
void register_admin_peer_servers(PeerServers& servers, NeedsOf<AdminNeeds> needs);
}
