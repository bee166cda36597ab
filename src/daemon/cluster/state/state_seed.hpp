#pragma once
// The replicated state starts from what this node's database holds, before any peer is let in:
// a peer's snapshot then meets this node's own records instead of an empty state.
namespace velk {
class ReplicatedRecords;
namespace db {
class Database;
}
namespace replication {
class ClusterState;
}
namespace wire {
struct RemovalMarkSet;
}
}  // namespace velk

namespace velk::cluster {

// Loads the removal marks this node kept and what each domain registered as its seed into
// `state` (changes nothing on disk and sends nothing); a record no newer than its mark stays out.
// False when some kind could not be read: this node's copy is then incomplete, and no snapshot
// may treat local rows as stale.
bool seed_cluster_state(db::Database& database, const wire::RemovalMarkSet& marks, replication::ClusterState& state,
                        const ReplicatedRecords& records);

}  // namespace velk::cluster
