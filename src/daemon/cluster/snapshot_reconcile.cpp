// A peer's full snapshot, once merged: this node's session table follows the replicated sessions,
// and each domain's rows follow the records it registered (every replicated record stored, the
// rows the cluster no longer has removed).
#include <set>

#include "daemon/cluster/cluster_bridge.hpp"
#include "daemon/cluster/cluster_channels.hpp"
#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/replicated_records.hpp"
#include "daemon/sessions/session_channels.hpp"
#include "daemon/sessions/session_follow.hpp"
#include "daemon/sessions/session_lookups.hpp"
#include "daemon/sessions/session_mirrors.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace sm = wire::state_mutation;

asio::awaitable<void> ClusterBridge::restore_sessions(ClusterNeeds needs, SnapshotReport report) {
    auto node = node_.lock();
    if (!node || !needs.session_lookups) co_return;
    // Each copy follows what the replicated state now holds for it.
    const sessions::FollowParts follow{needs.session_ownership, needs.session_lookups, needs.session_mirrors,
                                       needs.session_channels};
    const auto mirrors = needs.session_mirrors;
    // Sessions that died with an earlier run of this node: its clients and the peers learn they are gone.
    const std::set<Uuid> ghosts(report.ghosts.begin(), report.ghosts.end());
    for (const auto& id : report.ghosts) {
        log::info(log_target::cluster_bridge,
                  "restore: skipping ghost session owned by this node (process died with daemon)",
                  {{"session_id", id.to_string()}});
        if (mirrors) mirrors->drop_replicated_session_mirror(id);
        needs.session_channels->session_killed_tx.send(id);
        wire::StateMutation removal(sm::SessionRemoved{id});
        co_await node->apply_and_gossip_mutation(std::move(removal));
    }
    auto sessions = node->state().copy().sessions;
    for (auto& [id, _] : sessions) co_await sessions::follow_replicated_session(follow, id);
    // Copies of sessions the state no longer lists go.
    const auto lookups = needs.session_lookups;
    for (const auto& id : lookups->list())
        if (!sessions.contains(id) && !ghosts.contains(id) && !lookups->is_local_live_session(id))
            co_await sessions::follow_replicated_session(follow, id);
    log::info(log_target::cluster_bridge, "restored sessions from replicated state (preserved live locals)",
              {{"count", lookups->list().size()}, {"dead_owned", report.ghosts.size()}});
    // Live sessions of this node that the state lacks or gives to another node are announced again.
    if (mirrors) co_await mirrors->reassert_owned_sessions();
}

asio::awaitable<void> ClusterBridge::snapshot_applied(SnapshotReport report) {
    const auto daemon = daemon_held();
    auto running = needs_.if_running();
    auto node = node_.lock();
    if (!daemon || !running || !node) co_return;
    const ClusterNeeds needs = std::move(*running);
    log::info(log_target::cluster_bridge, "cluster bridge: received full state snapshot from leader",
              {{"from", report.from.to_string()}});
    co_await restore_sessions(needs, report);
    const auto records = replicated_records_.lock();
    if (!needs.database || !records) {
        needs.channels->cluster_role_tx.send(Signal{});
        co_return;
    }
    const auto before = std::make_shared<const wire::ReplicatedState>(node->state().copy());
    // A sender that has never changed anything knows nothing of this node's rows; and rows this
    // node could not load into the state at start-up are missing from it without being stale.
    const bool reconcile = seed_complete_.load() && (report.sender_version > 0 || report.sender_has_projects_or_teams);
    if (!reconcile)
        log::info(log_target::cluster_bridge,
                  "snapshot: skipping reconciliation - leader snapshot is empty at version 0 (fresh restart)");
    const SnapshotMerge merge{before, std::shared_ptr<const replication::ClusterState>(node, &node->state()),
                              reconcile};
    SnapshotNoted noted;
    for (const auto& apply : records->snapshots()) {
        try {
            auto applying = apply(merge);
            auto more = co_await std::move(applying);
            noted.projects.insert(noted.projects.end(), more.projects.begin(), more.projects.end());
            noted.teams.insert(noted.teams.end(), more.teams.begin(), more.teams.end());
        } catch (const std::exception& e) {
            log::warn(log_target::cluster_bridge, "snapshot: failed to apply to local records", {{"error", e.what()}});
        }
    }
    log::info(log_target::cluster_bridge, "snapshot: persisted cluster state to local DB",
              {{"projects", before->projects.size()},
               {"teams", before->teams.size()},
               {"ssh_connections", before->ssh_connections.size()},
               {"ssh_credentials", before->ssh_credentials.size()},
               {"chats", before->chats.size()},
               {"removed_chats", before->removed_chats.size()},
               {"snapshot_version", report.sender_version},
               {"reconciled", reconcile}});
    // Clients are sent only what the snapshot changed: each link that comes up brings one, which
    // mostly repeats what this node holds.
    if (!noted.projects.empty() || !noted.teams.empty())
        needs.channels->snapshot_tx.send(std::make_shared<const SnapshotChanges>(
            SnapshotChanges{std::move(noted.projects), std::move(noted.teams)}));
    needs.channels->cluster_role_tx.send(Signal{});
}

}  // namespace velk::cluster
