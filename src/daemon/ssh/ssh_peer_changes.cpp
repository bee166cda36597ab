#include "daemon/ssh/ssh_peer_changes.hpp"

#include "daemon/core/daemon_context.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/replicated_records.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/ssh/ssh_connection_store.hpp"
#include "daemon/ssh/ssh_credential_store.hpp"
#include "daemon/ssh/ssh_events.hpp"
#include "replication/cluster_state.hpp"

namespace velk::ssh {

namespace asio = boost::asio;
namespace mut = wire::state_mutation;

namespace {

void persist_ssh_change(db::Database& db, const wire::StateMutation& m) {
    if (const auto* v = m.get_if<mut::SshConnectionUpserted>()) db_upsert_replicated_ssh_connection(db, v->record);
    else if (const auto* v = m.get_if<mut::SshConnectionRemoved>()) db_delete_ssh_connection(db, v->id, v->removed_at);
    else if (const auto* v = m.get_if<mut::SshCredentialUpserted>()) db_upsert_replicated_ssh_credential(db, v->record);
    else if (const auto* v = m.get_if<mut::SshCredentialRemoved>())
        db_delete_replicated_ssh_credential(db, v->id, v->removed_at);
}

void store_snapshot_records(db::Database& db, const wire::ReplicatedState& merged) {
    for (const auto& [id, r] : merged.ssh_connections) try {
            db_upsert_replicated_ssh_connection(db, r);
        } catch (const std::exception& e) {
            log::warn(log_target::cluster_bridge, "snapshot: failed to persist ssh connection to DB",
                      {{"id", id.to_string()}, {"error", e.what()}});
        }
    for (const auto& [id, r] : merged.ssh_credentials) try {
            db_upsert_replicated_ssh_credential(db, r);
        } catch (const std::exception& e) {
            log::warn(log_target::cluster_bridge, "snapshot: failed to persist ssh credential to DB",
                      {{"id", id.to_string()}, {"error", e.what()}});
        }
}

template <typename Load>
std::vector<Uuid> ids_of(Load load) {
    std::vector<Uuid> ids;
    try {
        for (const auto& r : load()) ids.push_back(r.id);
    } catch (const std::exception&) {
    }
    return ids;
}

std::optional<SystemTime> mark_of(const std::map<Uuid, SystemTime>& marks, const Uuid& id) {
    auto it = marks.find(id);
    if (it == marks.end()) return std::nullopt;
    return it->second;
}

// Stale: absent from the state both right after the merge and after the local rows were read, and
// removed by the cluster or found while reconciling.
// Connections first: a credential that only stale connections used can then go too.
void delete_stale_ssh(db::Database& db, const SnapshotMerge& merge) {
    const auto connections = ids_of([&] { return db_load_ssh_connection_records(db); });
    const auto credentials = ids_of([&] { return db_load_ssh_credential_records(db); });
    const auto now = merge.now.copy();
    for (const auto& id : connections) {
        if (merge.merged.ssh_connections.contains(id) || now.ssh_connections.contains(id)) continue;
        if (!merge.row_goes(merge.merged.removed_ssh_connections, id)) continue;
        log::info(log_target::cluster_bridge, "snapshot: removing stale ssh connection from DB",
                  {{"id", id.to_string()}});
        try {
            db_delete_ssh_connection(db, id, mark_of(merge.merged.removed_ssh_connections, id));
        } catch (const std::exception& e) {
            log::warn(log_target::cluster_bridge, "snapshot: failed to delete stale ssh connection from DB",
                      {{"id", id.to_string()}, {"error", e.what()}});
        }
    }
    for (const auto& id : credentials) {
        if (merge.merged.ssh_credentials.contains(id) || now.ssh_credentials.contains(id)) continue;
        if (!merge.row_goes(merge.merged.removed_ssh_credentials, id)) continue;
        log::info(log_target::cluster_bridge, "snapshot: removing stale ssh credential from DB",
                  {{"id", id.to_string()}});
        try {
            db_delete_ssh_credential(db, id, mark_of(merge.merged.removed_ssh_credentials, id));
        } catch (const std::exception& e) {
            log::warn(log_target::cluster_bridge, "snapshot: failed to delete stale ssh credential from DB",
                      {{"id", id.to_string()}, {"error", e.what()}});
        }
    }
}

}  // namespace

void register_ssh_replication(ReplicatedRecords& records) {
    using Kind = wire::StateMutation::Kind;
    records.on_change({Kind::SshConnectionUpserted, Kind::SshConnectionRemoved, Kind::SshCredentialUpserted,
                       Kind::SshCredentialRemoved},
                      [](std::shared_ptr<DaemonContext> state, wire::StateMutation change) -> asio::awaitable<void> {
                          if (!state->database) co_return;
                          auto job = [db = state->database, change = std::move(change)] { persist_ssh_change(*db, change); };
                          co_await run_blocking(std::move(job));
                          ssh_changed_channel(*state).send(Signal{});
                      });
    records.on_seed("failed to load ssh connections from database", [](db::Database& db, wire::ReplicatedState& seed) {
        add_keyed(seed.ssh_connections, db_load_ssh_connection_records(db));
    });
    records.on_seed("failed to load ssh credentials from database", [](db::Database& db, wire::ReplicatedState& seed) {
        add_keyed(seed.ssh_credentials, db_load_ssh_credential_records(db));
    });
    records.on_snapshot([](std::shared_ptr<DaemonContext> state, const SnapshotMerge& merge) -> asio::awaitable<void> {
        // `merge` outlives the awaited job.
        auto job = [db = state->database, &merge] {
            store_snapshot_records(*db, merge.merged);
            if (merge.rows_may_go(merge.merged.removed_ssh_connections) ||
                merge.rows_may_go(merge.merged.removed_ssh_credentials))
                delete_stale_ssh(*db, merge);
        };
        co_await run_blocking(std::move(job));
        ssh_changed_channel(*state).send(Signal{});
    });
}

}  // namespace velk::ssh
