#pragma once
// The stores of agent documents (table agent_docs) and agent assets (table agent_assets). Every
// call takes the database lock for its own duration; failures are velk::Error whose outer
// message is the store's own ("failed to delete agent doc", …).
#include <optional>
#include <vector>

#include "util/uuid.hpp"
#include "wire/agent_doc.hpp"

namespace velk::db {
class Database;
}

namespace velk::agent_docs {

std::optional<wire::AgentDocRecord> db_load_agent_doc(db::Database& db, const Uuid& id);
void db_upsert_agent_doc(db::Database& db, const wire::AgentDocRecord& doc);
std::vector<wire::AgentDocRecord> db_list_agent_docs(db::Database& db);
void db_delete_agent_doc(db::Database& db, const Uuid& id);

std::optional<wire::AgentAssetRecord> db_load_agent_asset(db::Database& db, const Uuid& id);
void db_upsert_agent_asset(db::Database& db, const wire::AgentAssetRecord& asset);
std::vector<wire::AgentAssetRecord> db_list_agent_assets(db::Database& db);
std::vector<wire::AgentAssetRecord> db_list_agent_assets_in_scope(db::Database& db, const wire::AgentDocScope& scope);
void db_delete_agent_asset(db::Database& db, const Uuid& id);

}  // namespace velk::agent_docs
