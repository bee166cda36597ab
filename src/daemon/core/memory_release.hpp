#pragma once
// After a large release (a session's output and history, a connection's queues) the memory is
// free inside the process but still held by it: the database's page cache keeps what the
// session's output filled it with, and the allocator keeps freed pages in its arenas. This gives
// both back, once for a burst of releases.
#include <memory>

namespace velk::db {
class Database;
}

namespace velk {

// Schedules one release shortly (on the blocking pool); calls while one is pending join it.
void release_memory_soon(const std::shared_ptr<db::Database>& db);

}  // namespace velk
