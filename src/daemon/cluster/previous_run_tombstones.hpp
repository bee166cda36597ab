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

// Removes each of `sessions` (the previous run's, as start-up read them before clearing the table) from the node's replicated state, every copy of the previous
// run's generations (`earlier_runs` at most) for good, except an adopted session whose process
// still runs.
void tombstone_previous_run_sessions(ClusterNode& node, const std::vector<wire::SessionInfo>& sessions,
                                     std::uint64_t earlier_runs);

}  // namespace velk::cluster
