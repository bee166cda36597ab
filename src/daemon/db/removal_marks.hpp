#pragma once
// The mark a removed row leaves in table removal_marks, written in the transaction that deletes
// the row: a node stopped right after a removal still knows of it when it starts again, and no
// copy of the record that missed the removal is taken back in.
#include <optional>
#include <string>

#include "util/time.hpp"

namespace velk::db {

class Connection;

enum class MarkedTable { projects, teams, ssh_connections, ssh_credentials, agent_docs, agent_assets };

// What a removal does where the table holds no such row: nothing, or keep its mark all the same
// (a copy held elsewhere is then not taken back in, and a database that cannot keep the mark
// refuses the removal instead of answering it done).
enum class AbsentRow { nothing, mark };

// The kind a table's marks are kept under ("project", "team", ...).
const char* marked_kind(MarkedTable table);

// Deletes row `id` of `table` and keeps the mark of its removal: the later of the time of the
// copy deleted (its updated_at, else its created_at) and `removed_at`, the time the cluster gave
// the removal, unless a later mark is kept already. The row may be older than the copy the peers
// were told of (that copy's time is stamped as it is told), and the cluster's own mark is saved
// only after the removal is answered: `removed_at` makes the mark kept here cover what the peers
// hold. Without such a row nothing happens, or with `absent` mark the mark is kept at `removed_at`
// (else now). The caller holds the transaction.
void delete_marked_row(Connection& c, MarkedTable table, const std::string& id,
                       std::optional<SystemTime> removed_at = std::nullopt, AbsentRow absent = AbsentRow::nothing);

}  // namespace velk::db
