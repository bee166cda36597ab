#include "daemon/ssh/ssh_peer_changes.hpp"

#include <mutex>

#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/replicated_records.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/ssh/ssh_connection_store.hpp"
#include "daemon/ssh/ssh_credential_store.hpp"
#include "daemon/ssh/ssh_events.hpp"
#include "daemon/ssh/ssh_needs.hpp"
#include "daemon/ssh/ssh_row_writes.hpp"
#include "replication/cluster_state.hpp"

namespace velk::ssh {

namespace asio = boost::asio;
namespace mut = wire::state_mutation;

namespace {

void persist_ssh_change(db::Database& db, const wire::StateMutation& m) {
    if (const auto* v = m.get_if<mut::SshConnectionUpserted>())
        db_upsert_replicated_ssh_connection(db, v->record);
    else if (const auto* v = m.get_if<mut::SshConnectionRemoved>())
        db_delete_ssh_connection(db, v->id, v->removed_at);
    else if (const auto* v = m.get_if<mut::SshCredentialUpserted>())
        db_upsert_replicated_ssh_credential(db, v->record);
    else if (const auto* v = m.get_if<mut::SshCredentialRemoved>())
        db_delete_replicated_ssh_credential(db, v->id, v->removed_at);
}

void store_snapshot_records(db::Database& db, const replication::ClusterState& now) {
    try {
        db_store_replicated_ssh_connections(db, now.ssh_connections(), [](const Uuid& id, const std::exception& e) {
            log::warn(log_target::cluster_bridge, "snapshot: failed to persist ssh connection to DB",
                      {{"id", id.to_string()}, {"error", e.what()}});
        });
        db_store_replicated_ssh_credentials(db, now.ssh_credentials(), [](const Uuid& id, const std::exception& e) {
            log::warn(log_target::cluster_bridge, "snapshot: failed to persist ssh credential to DB",
                      {{"id", id.to_string()}, {"error", e.what()}});
        });
    } catch (const std::exception& e) {
        log::warn(log_target::cluster_bridge, "snapshot: failed to persist ssh records to DB", {{"error", e.what()}});
    }
}

// A scan that cannot read the ids removes nothing.
template <typename Load>
std::vector<Uuid> ids_of(Load load) {
    try {
        return load();
    } catch (const std::exception&) {
        return {};
    }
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
    const auto connections = ids_of([&] { return db_ssh_connection_ids(db); });
    const auto credentials = ids_of([&] { return db_ssh_credential_ids(db); });
    const auto now_connections = merge.now->ssh_connections();
    const auto now_credentials = merge.now->ssh_credentials();
    for (const auto& id : connections) {
        if (merge.merged->ssh_connections.contains(id) || now_connections.contains(id)) continue;
        if (!merge.row_goes(merge.merged->removed_ssh_connections, id)) continue;
        log::info(log_target::cluster_bridge, "snapshot: removing stale ssh connection from DB",
                  {{"id", id.to_string()}});
        try {
            db_delete_ssh_connection(db, id, mark_of(merge.merged->removed_ssh_connections, id));
        } catch (const std::exception& e) {
            log::warn(log_target::cluster_bridge, "snapshot: failed to delete stale ssh connection from DB",
                      {{"id", id.to_string()}, {"error", e.what()}});
        }
    }
    for (const auto& id : credentials) {
        if (merge.merged->ssh_credentials.contains(id) || now_credentials.contains(id)) continue;
        if (!merge.row_goes(merge.merged->removed_ssh_credentials, id)) continue;
        log::info(log_target::cluster_bridge, "snapshot: removing stale ssh credential from DB",
                  {{"id", id.to_string()}});
        try {
            db_delete_ssh_credential(db, id, mark_of(merge.merged->removed_ssh_credentials, id));
        } catch (const std::exception& e) {
            log::warn(log_target::cluster_bridge, "snapshot: failed to delete stale ssh credential from DB",
                      {{"id", id.to_string()}, {"error", e.what()}});
        }
    }
}

// A row as the state holds its record now; `key` names the record (any change of its kind).
asio::awaitable<void> settle_row(SshNeeds state, wire::StateMutation key) {
    if (!state.database || !state.cluster->keeps_replicated_state()) co_return;
    auto job = [db = state.database, cluster = state.cluster, rows = state.row_writes, key = std::move(key)] {
        rows->run([&] {
            try {
                if (auto settled = cluster->settled(key)) persist_ssh_change(*db, *settled);
            } catch (const std::exception& e) {
                log::warn(log_target::ssh, "failed to store ssh record as the cluster holds it", {{"error", e.what()}});
            }
        });
    };
    co_await run_blocking(std::move(job));
}

}  // namespace

asio::awaitable<void> settle_ssh_connection_row(SshNeeds state, Uuid id) {
    wire::StateMutation settled(mut::SshConnectionRemoved{id, std::nullopt});
    co_await settle_row(state, std::move(settled));
}

asio::awaitable<void> settle_ssh_credential_row(SshNeeds state, Uuid id) {
    wire::StateMutation settled(mut::SshCredentialRemoved{id, std::nullopt});
    co_await settle_row(state, std::move(settled));
}

void register_ssh_replication(ReplicatedRecords& records, NeedsOf<SshNeeds> needs) {
    using Kind = wire::StateMutation::Kind;
    records.on_change({Kind::SshConnectionUpserted, Kind::SshConnectionRemoved, Kind::SshCredentialUpserted,
                       Kind::SshCredentialRemoved},
                      [needs](wire::StateMutation change) -> asio::awaitable<void> {
                          auto state = std::make_shared<SshNeeds>(needs());
                          if (!state->database) co_return;
                          auto job = [state, change = std::move(change)] {
                              state->row_writes->run([&] {
                                  const auto settled = state->cluster ? state->cluster->settled(change) : std::nullopt;
                                  persist_ssh_change(*state->database, settled.value_or(change));
                              });
                          };
                          co_await run_blocking(std::move(job));
                          state->events->changed.send(Signal{});
                      });
    records.on_seed("failed to load ssh connections from database", [](db::Database& db, wire::ReplicatedState& seed) {
        add_keyed(seed.ssh_connections, db_load_ssh_connection_records(db));
    });
    records.on_seed("failed to load ssh credentials from database", [](db::Database& db, wire::ReplicatedState& seed) {
        add_keyed(seed.ssh_credentials, db_load_ssh_credential_records(db));
    });
    records.on_snapshot([needs](SnapshotMerge merge) -> asio::awaitable<SnapshotNoted> {
        auto state = std::make_shared<SshNeeds>(needs());
        auto job = [db = state->database, rows = state->row_writes, merge] {
            rows->run([&] {
                store_snapshot_records(*db, *merge.now);
                if (merge.rows_may_go(merge.merged->removed_ssh_connections) ||
                    merge.rows_may_go(merge.merged->removed_ssh_credentials))
                    delete_stale_ssh(*db, merge);
            });
        };
        co_await run_blocking(std::move(job));
        state->events->changed.send(Signal{});
        co_return SnapshotNoted{};
    });
}

}  // namespace velk::ssh
