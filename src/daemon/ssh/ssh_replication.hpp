#pragma once
// Telling the cluster and this node's clients that saved SSH records changed.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "util/time.hpp"
#include "util/uuid.hpp"

namespace velk {
struct DaemonContext;
}

namespace velk::ssh {

// After a successful save or delete served on this node: a cluster member applies and gossips
// the stored record (its updated_at stamped with this node's clock) or the removal; every node
// then raises ssh_changed, so each client connection receives both lists again.
boost::asio::awaitable<void> replicate_ssh_connection_upsert(DaemonContext& state, Uuid id);
boost::asio::awaitable<void> replicate_ssh_credential_upsert(DaemonContext& state, Uuid id);
// Before a delete served on this node: the time the cluster gives its removal, which the deleting
// transaction keeps as the mark. The copy the peers hold was stamped as it was told, later than
// the stored row; a mark of the row's time would let that copy back after a kill. Nothing outside
// a cluster.
std::optional<SystemTime> ssh_connection_removal_time(DaemonContext& state, Uuid id);
std::optional<SystemTime> ssh_credential_removal_time(DaemonContext& state, Uuid id);
boost::asio::awaitable<void> replicate_ssh_connection_removal(DaemonContext& state, Uuid id,
                                                              std::optional<SystemTime> removed_at);
boost::asio::awaitable<void> replicate_ssh_credential_removal(DaemonContext& state, Uuid id,
                                                              std::optional<SystemTime> removed_at);

// After this node took another cluster SSH key: re-seals the vault from `old_key` to `new_key`,
// publishes every credential and connection again as they are now stored, and raises
// ssh_changed. Failures are logged; what could be done is done.
boost::asio::awaitable<void> reseal_and_republish_ssh_vault(DaemonContext& state, std::string old_key,
                                                            std::string new_key);

}  // namespace velk::ssh
