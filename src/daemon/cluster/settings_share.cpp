#include "daemon/cluster/settings_share.hpp"

#include "daemon/cluster/cluster_bridge.hpp"
#include "wire/peer_message.hpp"

namespace velk::cluster {

namespace pm = wire::peer_message;

void share_notes_settings(const DaemonContext& state, const wire::SharedNotesConfig& config) {
    if (auto node = installed_cluster_node(state)) node->broadcast(wire::PeerMessage(pm::SyncNotesConfig{config}));
}

void share_remote_update_settings(const DaemonContext& state, const wire::RemoteUpdateSettings& settings) {
    if (auto node = installed_cluster_node(state)) node->broadcast(wire::PeerMessage(pm::SyncRemoteUpdateConfig{settings}));
}

}  // namespace velk::cluster
