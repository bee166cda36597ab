#pragma once
// The replicated state starts from what this node's database holds, before any peer is let in:
// a peer's snapshot then meets this node's own records instead of an empty state.
namespace velk {
class ReplicatedRecords;
namespace db {
class Database;
}
}  // namespace velk

namespace velk::cluster {

class ClusterState;

// Loads what each domain registered as its seed into `state` (changes nothing on disk and sends
// nothing). False when some kind could not be read: this node's copy is then incomplete, and no
// snapshot may treat local rows as stale.
bool seed_cluster_state(db::Database& database, ClusterState& state, const ReplicatedRecords& records);

}  // namespace velk::cluster
