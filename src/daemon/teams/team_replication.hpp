#pragma once
// Teams in the replicated state: a peer's change, this node's teams seeded at start, and a peer's
// snapshot (stale local teams removed, every team it holds followed).
namespace velk {
class ReplicatedRecords;
}

namespace velk::teams {

void register_team_replication(ReplicatedRecords& records);

}  // namespace velk::teams
