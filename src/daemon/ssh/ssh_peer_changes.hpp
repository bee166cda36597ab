#pragma once
// SSH connections and credentials in the replicated state: a peer's change, this node's records
// seeded at start, and a peer's snapshot (the records the state holds stored where they changed,
// stale local rows removed).
// Records of other nodes are stored as they arrive, keyed by their id; their secrets stay sealed
// with the cluster's vault key.

#include "daemon/ssh/ssh_needs.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"

namespace velk {
class ReplicatedRecords;
}

namespace velk::ssh {

void register_ssh_replication(ReplicatedRecords& records, NeedsOf<SshNeeds> needs);

// After a save or delete served here reached the replicated state: the record's row follows what
// the state holds now. A peer's snapshot stored between this node's write and the state's change
// wrote the state's older copy, or brought a deleted record back. Nothing outside a cluster.
boost::asio::awaitable<void> settle_ssh_connection_row(SshNeeds state, Uuid id);
boost::asio::awaitable<void> settle_ssh_credential_row(SshNeeds state, Uuid id);

}  // namespace velk::ssh
