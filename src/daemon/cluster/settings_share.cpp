#include "daemon/cluster/settings_share.hpp"

#include "daemon/cluster/node/cluster_node.hpp"
#include "wire/peer_message.hpp"

namespace velk::cluster {

namespace pm = wire::peer_message;

void share_notes_settings(ClusterNode& node, const wire::SharedNotesConfig& config) {
    node.broadcast(wire::PeerMessage(pm::SyncNotesConfig{config}));
}

void share_remote_update_settings(ClusterNode& node, const wire::RemoteUpdateSettings& settings) {
    node.broadcast(wire::PeerMessage(pm::SyncRemoteUpdateConfig{settings}));
}

}  // namespace velk::cluster
