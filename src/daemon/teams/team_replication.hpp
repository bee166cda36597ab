#pragma once
// Teams in the replicated state: a peer's change, this node's teams seeded at start, and a peer's
// snapshot (stale local teams removed, every team it holds followed).
#include <functional>
#include <memory>

#include "daemon/teams/team_needs.hpp"

namespace velk {
class ReplicatedRecords;
}

namespace velk::teams {

class TeamService;

// `service` is the running service (null before start-up and after shutdown).
void register_team_replication(ReplicatedRecords& records, std::function<std::shared_ptr<TeamService>()> service,
                               NeedsOf<TeamNeeds> needs);

}  // namespace velk::teams
