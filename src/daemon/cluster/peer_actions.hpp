#pragma once
// What another node may drive on this one: a self-update from a manifest URL, a restart, TLS
// set-up through the velk CLI and the tunnel switch.
namespace velk {
class PeerServers;
}

namespace velk::cluster {

void register_peer_actions(PeerServers& servers);

}  // namespace velk::cluster
