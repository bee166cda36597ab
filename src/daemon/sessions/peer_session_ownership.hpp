#pragma once
// What members announce of the sessions they run: a session a member stops announcing twice in a
// row leaves this node.
#include "daemon/sessions/session_needs.hpp"

namespace velk {
class PeerServers;
}

namespace velk::sessions {

void register_peer_session_ownership(PeerServers& servers, NeedsOf<SessionNeeds> needs);

}  // namespace velk::sessions
