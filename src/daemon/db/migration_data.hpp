#pragma once
// Migration steps that inspect or rewrite stored data rather than run fixed SQL.
#include "daemon/db/connection.hpp"

namespace velk::db {

// v10: drops a legacy sessions.status column (and every session with it) where one exists.
void migrate_drop_session_status(Connection& conn);
// v36: copies legacy agent-document content into each of the document's targets.
void migrate_agent_doc_targets(Connection& conn);
// v39: adds the columns and tables of replicated chats and gives every transcript line an id.
void migrate_replicated_chat_storage(Connection& conn);

}  // namespace velk::db
