// A peer's full snapshot, once merged: this node's session table follows the replicated sessions,
// and its database takes every replicated record and loses the rows the cluster no longer has.
#include <set>

#include "daemon/agent_docs/replication.hpp"
#include "daemon/chats/chat_replication.hpp"
#include "daemon/cluster/cluster_bridge.hpp"
#include "daemon/core/daemon_state.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/db/projects.hpp"
#include "daemon/projects/project_service.hpp"
#include "daemon/projects/project_store.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "daemon/ssh/ssh_connection_store.hpp"
#include "daemon/ssh/ssh_credential_store.hpp"
#include "daemon/teams/team_store.hpp"
#include "daemon/teams/teams_module.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
namespace sm = wire::state_mutation;

namespace {

// Local rows of the reconciled kinds, each list empty when it could not be read.
struct LocalRows {
    std::vector<std::pair<Uuid, std::string>> projects;  // id, name
    std::vector<Uuid> teams;
    std::vector<Uuid> ssh_connections;
    std::vector<Uuid> ssh_credentials;
};

LocalRows load_local_rows(db::Database& db) {
    LocalRows rows;
    try {
        for (const auto& p : projects::load_projects(db)) rows.projects.emplace_back(p.id, p.name);
    } catch (const std::exception&) {
    }
    try {
        for (const auto& t : teams::db_load_teams(db)) rows.teams.push_back(t.id);
    } catch (const std::exception&) {
    }
    try {
        for (const auto& r : ssh::db_load_ssh_connection_records(db)) rows.ssh_connections.push_back(r.id);
    } catch (const std::exception&) {
    }
    try {
        for (const auto& r : ssh::db_load_ssh_credential_records(db)) rows.ssh_credentials.push_back(r.id);
    } catch (const std::exception&) {
    }
    return rows;
}

// Stale: absent from the state both before and after the local rows were read, so that a row
// this node has just saved and is about to record in the state is never taken for stale.
template <typename Map>
bool absent(const Map& before, const Map& after, const Uuid& id) {
    return !before.contains(id) && !after.contains(id);
}

void write_records(db::Database& db, const wire::ReplicatedState& copy) {
    for (const auto& [id, r] : copy.ssh_connections) try {
            ssh::db_upsert_replicated_ssh_connection(db, r);
        } catch (const std::exception& e) {
            log::warn(log_target::cluster_bridge, "snapshot: failed to persist ssh connection to DB",
                      {{"id", id.to_string()}, {"error", e.what()}});
        }
    for (const auto& [id, r] : copy.ssh_credentials) try {
            ssh::db_upsert_replicated_ssh_credential(db, r);
        } catch (const std::exception& e) {
            log::warn(log_target::cluster_bridge, "snapshot: failed to persist ssh credential to DB",
                      {{"id", id.to_string()}, {"error", e.what()}});
        }
    // Agent documents and assets log their own failures.
    for (const auto& [_, r] : copy.agent_docs)
        agent_docs::persist_replicated_agent_change(db, wire::StateMutation(sm::AgentDocUpserted{r}));
    for (const auto& [_, r] : copy.agent_assets)
        agent_docs::persist_replicated_agent_change(db, wire::StateMutation(sm::AgentAssetUpserted{r}));
}

// Connections first: a credential that only stale connections used can then go too.
void delete_stale_ssh(db::Database& db, const LocalRows& rows, const wire::ReplicatedState& before,
                      const wire::ReplicatedState& after) {
    for (const auto& id : rows.ssh_connections) {
        if (!absent(before.ssh_connections, after.ssh_connections, id)) continue;
        log::info(log_target::cluster_bridge, "snapshot: removing stale ssh connection from DB",
                  {{"id", id.to_string()}});
        try {
            ssh::db_delete_ssh_connection(db, id);
        } catch (const std::exception& e) {
            log::warn(log_target::cluster_bridge, "snapshot: failed to delete stale ssh connection from DB",
                      {{"id", id.to_string()}, {"error", e.what()}});
        }
    }
    for (const auto& id : rows.ssh_credentials) {
        if (!absent(before.ssh_credentials, after.ssh_credentials, id)) continue;
        log::info(log_target::cluster_bridge, "snapshot: removing stale ssh credential from DB",
                  {{"id", id.to_string()}});
        try {
            ssh::db_delete_ssh_credential(db, id);
        } catch (const std::exception& e) {
            log::warn(log_target::cluster_bridge, "snapshot: failed to delete stale ssh credential from DB",
                      {{"id", id.to_string()}, {"error", e.what()}});
        }
    }
}

}  // namespace

asio::awaitable<void> ClusterBridge::restore_sessions(std::shared_ptr<DaemonState> state, const SnapshotReport& report) {
    auto node = node_.lock();
    if (!node || !state->session_manager) co_return;
    // Sessions that died with an earlier run of this node: its clients and the peers learn they are gone.
    const std::set<Uuid> ghosts(report.ghosts.begin(), report.ghosts.end());
    for (const auto& id : report.ghosts) {
        log::info(log_target::cluster_bridge,
                  "restore: skipping ghost session owned by this node (process died with daemon)",
                  {{"session_id", id.to_string()}});
        state->session_manager->drop_replicated_session_mirror(id);
        state->session_killed_tx.send(id);
        wire::StateMutation removal(sm::SessionRemoved{id});
        co_await node->apply_and_gossip_mutation(std::move(removal));
    }
    auto sessions = node->state().copy().sessions;
    for (auto& [id, _] : sessions) co_await follow_session(state, id);
    // Copies of sessions the state no longer lists go.
    for (const auto& id : state->session_manager->list())
        if (!sessions.contains(id) && !ghosts.contains(id) && !state->session_manager->is_local_live_session(id))
            co_await follow_session(state, id);
    log::info(log_target::cluster_bridge, "restored sessions from replicated state (preserved live locals)",
              {{"count", state->session_manager->list().size()}, {"dead_owned", report.ghosts.size()}});
    // Live sessions of this node that the state lacks or gives to another node are announced again.
    co_await state->session_manager->reassert_owned_sessions();
}

asio::awaitable<void> ClusterBridge::snapshot_applied(SnapshotReport report) {
    auto state = state_.lock();
    auto node = node_.lock();
    if (!state || !node) co_return;
    log::info(log_target::cluster_bridge, "cluster bridge: received full state snapshot from leader",
              {{"from", report.from.to_string()}});
    co_await restore_sessions(state, report);
    if (!state->database) {
        state->cluster_status_tx.send(Signal{});
        co_return;
    }
    auto db = state->database;
    const auto before = node->state().copy();

    for (const auto& [_, project] : before.projects) {
        if (!state->projects) break;
        wire::StateMutation change(sm::ProjectUpdated{project});
        co_await state->projects->apply_replicated(std::move(change));
    }

    // A sender that has never changed anything knows nothing of this node's rows; and rows this
    // node could not load into the state at start-up are missing from it without being stale.
    const bool reconcile = seed_complete_.load() && (report.sender_version > 0 || report.sender_has_projects_or_teams);
    LocalRows rows;
    wire::ReplicatedState after;
    if (reconcile) {
        auto load = [db] { return load_local_rows(*db); };
        rows = co_await run_blocking(std::move(load));
        after = node->state().copy();
    } else {
        log::info(log_target::cluster_bridge,
                  "snapshot: skipping reconciliation - leader snapshot is empty at version 0 (fresh restart)");
    }

    for (const auto& [id, name] : rows.projects) {
        if (!absent(before.projects, after.projects, id) || node->state().project(id)) continue;
        log::info(log_target::cluster_bridge, "snapshot: removing stale project from DB",
                  {{"project_id", id.to_string()}, {"name", name}});
        if (state->projects) {
            wire::StateMutation removal(sm::ProjectDeleted{id});
            co_await state->projects->apply_replicated(std::move(removal));
        }
        auto job = [db, id] {
            try {
                db::db_delete_project(*db, id);
            } catch (const std::exception& e) {
                log::warn(log_target::cluster_bridge, "snapshot: failed to delete stale project from DB",
                          {{"project_id", id.to_string()}, {"error", e.what()}});
            }
        };
        co_await run_blocking(std::move(job));
    }
    for (const auto& id : rows.teams) {
        if (!absent(before.teams, after.teams, id) || node->state().team(id)) continue;
        log::info(log_target::cluster_bridge, "snapshot: removing stale team from DB", {{"team_id", id.to_string()}});
        wire::StateMutation removal(sm::TeamRemoved{id});
        if (!teams::apply_replicated_change(removal)) continue;
        auto job = [db, id] {
            try {
                teams::db_delete_team(*db, id);
            } catch (const std::exception& e) {
                log::warn(log_target::cluster_bridge, "snapshot: failed to delete stale team from DB",
                          {{"team_id", id.to_string()}, {"error", e.what()}});
            }
        };
        co_await run_blocking(std::move(job));
    }
    for (const auto& [_, team] : before.teams) {
        if (!node->state().team(team.id)) continue;
        wire::StateMutation change(sm::TeamUpserted{team});
        teams::apply_replicated_change(change);
    }

    {
        auto job = [db, before] { write_records(*db, before); };
        co_await run_blocking(std::move(job));
    }
    {
        std::vector<wire::ChatRecord> chats;
        for (const auto& [_, chat] : before.chats) chats.push_back(chat);
        std::vector<std::pair<Uuid, SystemTime>> removed(before.removed_chats.begin(), before.removed_chats.end());
        co_await chats::apply_replicated_snapshot(state, std::move(chats), std::move(removed));
    }
    if (reconcile) {
        auto job = [db, rows, before, after] { delete_stale_ssh(*db, rows, before, after); };
        co_await run_blocking(std::move(job));
    }
    state->ssh_changed_tx.send(Signal{});
    log::info(log_target::cluster_bridge, "snapshot: persisted cluster state to local DB",
              {{"projects", before.projects.size()},
               {"teams", before.teams.size()},
               {"ssh_connections", before.ssh_connections.size()},
               {"ssh_credentials", before.ssh_credentials.size()},
               {"chats", before.chats.size()},
               {"removed_chats", before.removed_chats.size()},
               {"snapshot_version", report.sender_version},
               {"reconciled", reconcile}});
    state->cluster_status_tx.send(Signal{});
}

}  // namespace velk::cluster
