#pragma once
// The clients' cluster-wide preferences: kept in memory, saved to cluster_preferences.json,
// copied to every peer and pushed to every client; the newest copy wins on a peer.

#include <memory>

#include "daemon/cluster/admin/admin_needs.hpp"
#include "daemon/rpc/replies.hpp"
#include "util/awaitable.hpp"
#include "util/uuid.hpp"
#include "wire/answer.hpp"
#include "wire/cluster.hpp"

namespace velk::cluster::admin {

// Reads cluster_preferences.json once, at start-up.
void load_preferences(const AdminNeeds& state);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::GetClusterPreferences>> get_cluster_preferences(
    std::shared_ptr<AdminNeeds> state);
boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::SetClusterPreferences>> set_cluster_preferences(
    std::shared_ptr<AdminNeeds> state, wire::ClusterPreferences preferences);
// A peer's copy; taken when it is newer than this node's (or stamped 0).
boost::asio::awaitable<void> apply_synced_preferences(std::shared_ptr<AdminNeeds> state,
                                                      wire::ClusterPreferences preferences);

}  // namespace velk::cluster::admin
