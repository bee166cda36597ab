#pragma once
// SSH connections and credentials in the replicated state: a peer's change, this node's records
// seeded at start, and a peer's snapshot (the records the state holds stored where they changed,
// stale local rows removed).
// Records of other nodes are stored as they arrive, keyed by their id; their secrets stay sealed
// with the cluster's vault key.
namespace velk {
class ReplicatedRecords;
}

namespace velk::ssh {

void register_ssh_replication(ReplicatedRecords& records);

}  // namespace velk::ssh
