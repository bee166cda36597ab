#pragma once
// Sessions die with the daemon that ran them: at start-up, before its first link and before any
// session of this run exists, a cluster member marks the sessions of its previous run removed, so
// that every peer learns of it from the snapshot each link begins with, also a peer cut off when
// the member came back. A session this run starts again under its old id (a team member) is a
// later generation than the mark covers, and so is listed everywhere again.
#include <cstdint>
#include <vector>

#include "wire/session.hpp"

namespace velk::cluster {

class ClusterNode;

// The sessions the previous run stored, as start-up read them before clearing the table.
void remember_previous_run_sessions(std::vector<wire::SessionInfo> sessions);

// Removes each remembered session from the node's replicated state, every copy of the previous
// run's generations (`earlier_runs` at most) for good, except an adopted session whose process
// still runs. Forgets the list.
void tombstone_previous_run_sessions(ClusterNode& node, std::uint64_t earlier_runs);

}  // namespace velk::cluster
