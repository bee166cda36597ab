#pragma once
// What members tell each other of sessions outside their records: a size and a claim the owner
// settled, and an agent gone idle, for this node's clients.
#include "daemon/sessions/session_needs.hpp"

namespace velk {
class PeerServers;
}

namespace velk::sessions {

void register_peer_session_messages(PeerServers& servers, NeedsOf<SessionNeeds> needs);

}  // namespace velk::sessions
