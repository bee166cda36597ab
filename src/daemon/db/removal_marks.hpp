#pragma once
// The mark a removed row leaves in table removal_marks, written in the transaction that deletes
// the row: a node stopped right after a removal still knows of it when it starts again, and no
// copy of the record that missed the removal is taken back in.
#include <string>

namespace velk::db {

class Connection;

enum class MarkedTable { projects, teams, ssh_connections, ssh_credentials, agent_docs, agent_assets };

// The kind a table's marks are kept under ("project", "team", ...).
const char* marked_kind(MarkedTable table);

// Deletes row `id` of `table` and keeps the mark of its removal: the time of the copy deleted
// (its updated_at, else its created_at), unless a later mark is kept already. The cluster's own
// mark, as late or later, replaces it once saved. Nothing happens without such a row. The caller
// holds the transaction.
void delete_marked_row(Connection& c, MarkedTable table, const std::string& id);

}  // namespace velk::db
