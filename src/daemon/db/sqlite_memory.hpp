#pragma once
// Where SQLite takes its memory from.

namespace velk::db {

// Gives SQLite an allocator arena of its own, before its first use in the process (SQLite takes
// no allocator once started: a process that used it before keeps the default). The connection
// runs its statements on whichever pool thread has the job, and each thread allocates from an
// arena of its own: the page cache a flood's batch filled and gave back stayed in that thread's
// arena until its decay, while the next batch, on another thread, took fresh pages. In one arena
// each batch reuses the last one's. Without jemalloc (a sanitizer's allocator) nothing changes.
// Safe to call from any thread, any number of times.
void use_own_arena_for_sqlite();

// The arena SQLite allocates from; none when it uses the default allocator.
int sqlite_arena();

}  // namespace velk::db
