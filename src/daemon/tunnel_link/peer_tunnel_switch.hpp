#pragma once
// SetTunnelEnabled: a member turns this daemon's relay tunnel on or off.
#include "daemon/tunnel_link/tunnel_needs.hpp"

namespace velk {
class PeerServers;
}

namespace velk::tunnel_link {

void register_peer_tunnel_switch(PeerServers& servers, NeedsOf<TunnelNeeds> needs);

}  // namespace velk::tunnel_link
