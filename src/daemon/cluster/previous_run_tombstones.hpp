#pragma once
// Sessions die with the daemon that ran them: at start-up, before its first link, a cluster
// member marks the sessions of its previous run removed, so that every peer learns of it from the
// snapshot each link begins with, also a peer cut off when the member came back.
#include <vector>

#include "wire/session.hpp"

namespace velk::cluster {

class ClusterNode;

// The sessions the previous run stored, as start-up read them before clearing the table.
void remember_previous_run_sessions(std::vector<wire::SessionInfo> sessions);

// Removes each remembered session from the node's replicated state for good, except an adopted
// session whose process still runs. Forgets the list.
void tombstone_previous_run_sessions(ClusterNode& node);

}  // namespace velk::cluster
