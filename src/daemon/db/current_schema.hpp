#pragma once
// The schema of kSchemaVersion in one batch: a new database is created, not upgraded.
#include "daemon/db/connection.hpp"

namespace velk::db {

// Creates every table, index and row that replaying steps 1..kSchemaVersion leaves, in the
// caller's transaction, on a database holding only the metadata table. The version is the
// caller's to store.
void create_current_schema(Connection& conn);

}  // namespace velk::db
