#pragma once
// Sessions die with the daemon that ran them: at start-up a cluster member announces the
// sessions of its previous run as removed, so no peer keeps listing them until the member
// happens to see a copy of one again.
#include <vector>

#include "wire/session.hpp"

namespace velk::cluster {

class ClusterNode;

// The sessions the previous run stored, as start-up read them before clearing the table.
void remember_previous_run_sessions(std::vector<wire::SessionInfo> sessions);

// Removes each remembered session from the node's replicated state and tells the connected
// peers, except an adopted session whose process still runs. Forgets the list.
void tombstone_previous_run_sessions(ClusterNode& node);

}  // namespace velk::cluster
