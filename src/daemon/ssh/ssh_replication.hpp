#pragma once
// Telling the cluster and this node's clients that saved SSH records changed.

#include <optional>
#include <string>

#include "daemon/ssh/ssh_needs.hpp"
#include "util/awaitable.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "wire/ssh.hpp"

namespace velk::db {
class Database;
}

namespace velk::ssh {

// Blocking, in a save's own job under the SSH row writes (SshNeeds::row_writes): the record it stored, to tell the cluster
// (a peer's snapshot stored after the job would put the cluster's older copy in the row). Nothing
// when it fails to load, which is logged.
std::optional<wire::SshConnectionRecord> ssh_connection_to_replicate(db::Database& db, Uuid id);
std::optional<wire::SshCredentialRecord> ssh_credential_to_replicate(db::Database& db, Uuid id);

// After a successful save or delete served on this node: a cluster member applies and gossips
// the saved record (its updated_at stamped with this node's clock) or the removal; every node
// then raises ssh_changed, so each client connection receives both lists again.
boost::asio::awaitable<void> replicate_ssh_connection_upsert(SshNeeds state,
                                                             std::optional<wire::SshConnectionRecord> saved);
boost::asio::awaitable<void> replicate_ssh_credential_upsert(SshNeeds state,
                                                             std::optional<wire::SshCredentialRecord> saved);
// Before a delete served on this node: the time the cluster gives its removal, which the deleting
// transaction keeps as the mark. The copy the peers hold was stamped as it was told, later than
// the stored row; a mark of the row's time would let that copy back after a kill. Nothing outside
// a cluster.
std::optional<SystemTime> ssh_connection_removal_time(SshNeeds& state, Uuid id);
std::optional<SystemTime> ssh_credential_removal_time(SshNeeds& state, Uuid id);
boost::asio::awaitable<void> replicate_ssh_connection_removal(SshNeeds state, Uuid id,
                                                              std::optional<SystemTime> removed_at);
boost::asio::awaitable<void> replicate_ssh_credential_removal(SshNeeds state, Uuid id,
                                                              std::optional<SystemTime> removed_at);

// After this node took another cluster SSH key: re-seals the vault from `old_key` to `new_key`,
// publishes every credential and connection again as they are now stored, and raises
// ssh_changed. Failures are logged; what could be done is done.
boost::asio::awaitable<void> reseal_and_republish_ssh_vault(SshNeeds state, std::string old_key, std::string new_key);

}  // namespace velk::ssh
