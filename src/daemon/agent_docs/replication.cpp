/*
 * Carries saves and deletes of documents and assets between this node's database and the
 * replicated cluster state. Outgoing, a local change is applied to the state and gossiped, then
 * the row is rewritten from what the state settled on. Incoming, a peer's change or snapshot is
 * written to the database, with the settled state taking precedence over the change as received.
 * Database work runs through run_blocking, and the row writes go through the shared
 * AgentDocRowWrites, so the state is consulted in the same run as the write that depends on it.
 */
#include "daemon/agent_docs/replication.hpp"

#include <map>
#include <mutex>
#include <optional>

#include "daemon/agent_docs/agent_doc_row_writes.hpp"
#include "daemon/agent_docs/agent_doc_store.hpp"
#include "daemon/core/cluster_link.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/replicated_records.hpp"
#include "daemon/core/runtime.hpp"
#include "replication/cluster_state.hpp"
#include "wire/cluster.hpp"
#include "wire/state_mutation.hpp"

namespace velk::agent_docs {

namespace asio = boost::asio;
namespace mut = wire::state_mutation;

namespace {

// Loads a record off the coroutine's thread. The job's outer optional is empty when the load
// threw, the inner one when there is no such record; the caller gets nothing in both cases, but
// only the first is logged.
template <typename Record, typename Load>
asio::awaitable<std::optional<Record>> read_back(Load load, Uuid id, const char* warning) {
    auto job = [load, id, warning]() -> std::optional<std::optional<Record>> {
        try {
            return load(id);
        } catch (const std::exception& e) {
            log::warn(log_target::agent_docs, warning, {{"id", id.to_string()}, {"error", e}});
            return std::nullopt;
        }
    };
    auto outcome = co_await run_blocking(std::move(job));
    if (!outcome) co_return std::nullopt;
    co_return std::move(*outcome);
}

// Records of one kind, stored in one transaction (db_store_replicated_agent_docs). `warning` is
// logged for each that fails.
template <typename Record>
void persist_upserts(db::Database& db, const std::map<Uuid, Record>& records,
                     std::size_t (*store)(db::Database&, const std::map<Uuid, Record>&, const ReplicatedStoreFailure&),
                     const char* warning) {
    // Two levels of failure: a record the store reports through the callback is logged with its
    // id, while an exception that leaves the store concerns the whole batch and is logged without
    // one.
    try {
        store(db, records, [warning](const Uuid& id, const std::exception& e) {
            log::warn(log_target::agent_docs, warning, {{"id", id.to_string()}, {"error", e}});
        });
    } catch (const std::exception& e) {
        log::warn(log_target::agent_docs, warning, {{"error", e}});
    }
}

void persist_docs(db::Database& db, const std::map<Uuid, wire::AgentDocRecord>& docs) {
    persist_upserts(db, docs, db_store_replicated_agent_docs, "failed to persist replicated agent doc");
}

void persist_assets(db::Database& db, const std::map<Uuid, wire::AgentAssetRecord>& assets) {
    persist_upserts(db, assets, db_store_replicated_agent_assets, "failed to persist replicated agent asset");
}

// Catches per record, so one failed delete does not stop delete_removed from going on to the next
// row.
template <typename Delete>
void persist_removal(const Uuid& id, Delete remove, const char* warning) {
    try {
        remove(id);
    } catch (const std::exception& e) {
        log::warn(log_target::agent_docs, warning, {{"id", id.to_string()}, {"error", e}});
    }
}

// Documents and assets are not seeded into the state, so only removal marks take stored rows
// away: a row no newer than its mark that the merged state holds no copy of.
template <typename Record, typename Marks, typename Delete>
void delete_removed(const std::vector<Record>& rows, const std::map<Uuid, Record>& held, const Marks& marks,
                    Delete remove, const char* warning) {
    for (const auto& row : rows) {
        auto mark = marks.find(row.id);
        // With a mark at 100, a row updated at 100 goes and one updated at 101 stays, as it was
        // saved after the removal. A row whose record the merged state still holds stays whatever
        // its time.
        if (mark == marks.end() || row.updated_at > mark->second || held.contains(row.id)) continue;
        persist_removal(row.id, remove, warning);
    }
}

void delete_removed_rows(db::Database& db, const wire::ReplicatedState& merged) {
    try {
        // Listing reads the stored rows of a kind, so it is skipped when there are no marks to
        // compare them with.
        if (!merged.removed_agent_docs.empty())
            delete_removed(
                db_list_agent_docs(db), merged.agent_docs, merged.removed_agent_docs,
                [&](const Uuid& id) { db_delete_agent_doc(db, id); }, "failed to delete removed agent doc");
        if (!merged.removed_agent_assets.empty())
            delete_removed(
                db_list_agent_assets(db), merged.agent_assets, merged.removed_agent_assets,
                [&](const Uuid& id) { db_delete_agent_asset(db, id); }, "failed to delete removed agent asset");
    } catch (const std::exception& e) {
        // Reached when listing the rows fails; failed deletes are already caught in
        // persist_removal.
        log::warn(log_target::agent_docs, "snapshot: failed to read agent docs for removal marks", {{"error", e}});
    }
}

// A row as the state holds its record now; `key` names the record (any change of its kind).
asio::awaitable<void> settle_row(Lasting<ClusterLink> cluster, Lasting<db::Database> db,
                                 std::shared_ptr<AgentDocRowWrites> rows, wire::StateMutation key) {
    // `cluster` and `db` are captured by reference, which holds because this coroutine's frame
    // stays alive until the awaited job is done.
    auto job = [&cluster, &db, rows, key = std::move(key)] {
        rows->run([&] {
            // Asked inside the run, not before it, so the answer is not outdated by a row write
            // that ran while this job waited. If the state has nothing settled for the key, the
            // row is left as it is.
            if (auto settled = cluster->settled(key)) persist_replicated_agent_change(*db, *settled);
        });
    };
    co_await run_blocking(std::move(job));
}

}  // namespace

asio::awaitable<void> replicate_agent_doc_upsert(Lasting<ClusterLink> cluster, Lasting<db::Database> db,
                                                 std::shared_ptr<AgentDocRowWrites> rows, Uuid id) {
    // Without replicated state there is nothing to gossip or settle, and the row as saved locally
    // stands.
    if (!cluster->keeps_replicated_state()) co_return;
    auto load = [&db](const Uuid& i) { return db_load_agent_doc(*db, i); };
    auto record = co_await read_back<wire::AgentDocRecord>(load, id, "failed to load agent doc for replication");
    if (!record) co_return;
    wire::StateMutation change(mut::AgentDocUpserted{std::move(*record)});
    co_await cluster->apply_and_gossip_mutation(std::move(change));
    // Only a key for the lookup, never applied or gossiped: a removal needs no record, just the
    // id. What comes back may well be an upsert, which then rewrites the row.
    wire::StateMutation settled(mut::AgentDocRemoved{id, std::nullopt});
    co_await settle_row(cluster, db, std::move(rows), std::move(settled));
}

asio::awaitable<void> replicate_agent_asset_upsert(Lasting<ClusterLink> cluster, Lasting<db::Database> db,
                                                   std::shared_ptr<AgentDocRowWrites> rows, Uuid id) {
    if (!cluster->keeps_replicated_state()) co_return;
    auto load = [&db](const Uuid& i) { return db_load_agent_asset(*db, i); };
    auto record = co_await read_back<wire::AgentAssetRecord>(load, id, "failed to load agent asset for replication");
    // The asset was deleted since the save, or could not be read; there is no record to send.
    if (!record) co_return;
    wire::StateMutation change(mut::AgentAssetUpserted{std::move(*record)});
    co_await cluster->apply_and_gossip_mutation(std::move(change));
    wire::StateMutation settled(mut::AgentAssetRemoved{id, std::nullopt});
    co_await settle_row(cluster, db, std::move(rows), std::move(settled));
}

// Needs no read-back, since the id is all a removal carries. Settling afterwards can restore the
// row if the state kept a record despite the removal.
asio::awaitable<void> replicate_agent_doc_removal(Lasting<ClusterLink> cluster, Lasting<db::Database> db,
                                                  std::shared_ptr<AgentDocRowWrites> rows, Uuid id) {
    if (!cluster->keeps_replicated_state()) co_return;
    wire::StateMutation change(mut::AgentDocRemoved{id});
    co_await cluster->apply_and_gossip_mutation(std::move(change));
    wire::StateMutation settled(mut::AgentDocRemoved{id, std::nullopt});
    co_await settle_row(cluster, db, std::move(rows), std::move(settled));
}

asio::awaitable<void> replicate_agent_asset_removal(Lasting<ClusterLink> cluster, Lasting<db::Database> db,
                                                    std::shared_ptr<AgentDocRowWrites> rows, Uuid id) {
    if (!cluster->keeps_replicated_state()) co_return;
    wire::StateMutation change(mut::AgentAssetRemoved{id});
    // The state must take the removal before settle_row asks it, or the row would be settled to
    // the record from before the delete.
    co_await cluster->apply_and_gossip_mutation(std::move(change));
    wire::StateMutation settled(mut::AgentAssetRemoved{id, std::nullopt});
    co_await settle_row(cluster, db, std::move(rows), std::move(settled));
}

// Stores one change through the same batch helpers as a snapshot, as a map of one record. True
// means the kind was handled, not that the write succeeded: the helpers log failures and return
// normally.
bool persist_replicated_agent_change(db::Database& db, const wire::StateMutation& change) {
    if (const auto* doc = change.get_if<mut::AgentDocUpserted>()) {
        persist_docs(db, {{doc->record.id, doc->record}});
        return true;
    }
    if (const auto* asset = change.get_if<mut::AgentAssetUpserted>()) {
        persist_assets(db, {{asset->record.id, asset->record}});
        return true;
    }
    if (const auto* doc = change.get_if<mut::AgentDocRemoved>()) {
        persist_removal(
            doc->id, [&](const Uuid& id) { db_delete_agent_doc(db, id); }, "failed to delete replicated agent doc");
        return true;
    }
    if (const auto* asset = change.get_if<mut::AgentAssetRemoved>()) {
        persist_removal(
            asset->id, [&](const Uuid& id) { db_delete_agent_asset(db, id); },
            "failed to delete replicated agent asset");
        return true;
    }
    return false;
}

void register_agent_doc_replication(ReplicatedRecords& records, NeedsOf<AgentDocNeeds> needs) {
    using Kind = wire::StateMutation::Kind;
    records.on_change(
        {Kind::AgentDocUpserted, Kind::AgentDocRemoved, Kind::AgentAssetUpserted, Kind::AgentAssetRemoved},
        [needs](wire::StateMutation change) -> asio::awaitable<void> {
            // Shared between this coroutine and the job, so the database, cluster and row writes
            // stay available while the job runs.
            auto state = std::make_shared<AgentDocNeeds>(needs());
            if (!state->database) co_return;
            auto job = [state, change = std::move(change)] {
                state->row_writes->run([&] {
                    // The state may already hold something newer than this change, for instance a
                    // later save when an older removal arrives; what it settled on is written.
                    // Without a cluster, or without a settled answer, the change itself is used.
                    const auto settled = state->cluster ? state->cluster->settled(change) : std::nullopt;
                    persist_replicated_agent_change(*state->database, settled.value_or(change));
                });
            };
            co_await run_blocking(std::move(job));
        });
    // Takes the records to store from `merge.now`, read only once the job runs, and the removal
    // marks from `merge.merged`.
    records.on_snapshot([needs](SnapshotMerge merge) -> asio::awaitable<SnapshotNoted> {
        const auto state = needs();
        auto job = [db = state.database, rows = state.row_writes, merge] {
            // One run covers both the stores and the deletions, so they go through the row writes
            // as a single unit.
            rows->run([&] {
                persist_docs(*db, merge.now->agent_docs());
                persist_assets(*db, merge.now->agent_assets());
                delete_removed_rows(*db, *merge.merged);
            });
        };
        // Awaited before the snapshot is reported as noted, so its rows have been dealt with by
        // then.
        co_await run_blocking(std::move(job));
        co_return SnapshotNoted{};
    });
}

}  // namespace velk::agent_docs
