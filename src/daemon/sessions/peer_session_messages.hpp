#pragma once
// What members tell each other of sessions outside their records: a size and a claim the owner
// settled, and an agent gone idle, for this node's clients.
#include <cstdint>
#include <string>

#include "daemon/sessions/session_needs.hpp"
#include "util/uuid.hpp"

namespace velk {
class ClusterLink;
class PeerServers;
}  // namespace velk

namespace velk::sessions {

void register_peer_session_messages(PeerServers& servers, NeedsOf<SessionNeeds> needs);

// What this node tells every member of a session it owns: the connection that claimed its
// keyboard, the claim's release, the size its terminal took.
void tell_session_claimed(ClusterLink& cluster, const Uuid& session_id, std::string claimed_by, std::string claim_id);
void tell_claim_released(ClusterLink& cluster, const Uuid& session_id);
void tell_session_resized(ClusterLink& cluster, const Uuid& session_id, std::uint16_t cols, std::uint16_t rows);

}  // namespace velk::sessions
