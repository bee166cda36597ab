#pragma once
// The stores of agent documents (table agent_docs) and agent assets (table agent_assets). Every
// call takes the database lock for its own duration; failures are velk::Error whose outer
// message is the store's own ("failed to delete agent doc", …).
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "daemon/db/removal_marks.hpp"
#include "util/uuid.hpp"
#include "wire/agent_doc.hpp"

namespace velk::db {
class Database;
}

namespace velk::agent_docs {

std::optional<wire::AgentDocRecord> db_load_agent_doc(db::Database& db, const Uuid& id);
void db_upsert_agent_doc(db::Database& db, const wire::AgentDocRecord& doc);
std::vector<wire::AgentDocRecord> db_list_agent_docs(db::Database& db);
// A client's removal passes `absent` mark: its mark is kept also where no copy of it was stored.
void db_delete_agent_doc(db::Database& db, const Uuid& id, db::AbsentRow absent = db::AbsentRow::nothing);

std::optional<wire::AgentAssetRecord> db_load_agent_asset(db::Database& db, const Uuid& id);
void db_upsert_agent_asset(db::Database& db, const wire::AgentAssetRecord& asset);
std::vector<wire::AgentAssetRecord> db_list_agent_assets(db::Database& db);
std::vector<wire::AgentAssetRecord> db_list_agent_assets_in_scope(db::Database& db, const wire::AgentDocScope& scope);
void db_delete_agent_asset(db::Database& db, const Uuid& id, db::AbsentRow absent = db::AbsentRow::nothing);

// A peer's records, in one transaction: each stored unless the stored row is newer than it, or
// holds it already (a snapshot mostly repeats what is stored). A record that fails is left out
// and told to `failed`. Yield how many were written.
using ReplicatedStoreFailure = std::function<void(const Uuid&, const std::exception&)>;
std::size_t db_store_replicated_agent_docs(db::Database& db, const std::map<Uuid, wire::AgentDocRecord>& docs,
                                           const ReplicatedStoreFailure& failed);
std::size_t db_store_replicated_agent_assets(db::Database& db, const std::map<Uuid, wire::AgentAssetRecord>& assets,
                                             const ReplicatedStoreFailure& failed);

}  // namespace velk::agent_docs
