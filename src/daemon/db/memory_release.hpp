#pragma once
// After a large release (a session's output and history) the database's page cache still holds
// what the session's output filled it with: this gives those pages back, once for a burst of
// releases. The allocator returns freed memory to the system on its own.
#include <memory>

namespace velk::db {

class Database;

// Schedules one release shortly (on the blocking pool); calls while one is pending join it.
void release_memory_soon(const std::shared_ptr<Database>& db);

}  // namespace velk::db
