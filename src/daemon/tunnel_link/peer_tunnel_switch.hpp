#pragma once
// SetTunnelEnabled: a member turns this daemon's relay tunnel on or off.
namespace velk {
class PeerServers;
}

namespace velk::tunnel_link {

void register_peer_tunnel_switch(PeerServers& servers);

}  // namespace velk::tunnel_link
