#pragma once
// Copies the write-ahead log back into the main file away from the commits that fill it.
//
// SQLite's own automatic checkpoint runs inside the commit that takes the log past 1000 pages:
// the page copy and the syncs then cost whoever holds the database lock, a flood's output
// store most of all. Here a commit past the hand-off size only hands a checkpoint to another
// thread, which runs it on a connection of its own without the database lock (a passive
// checkpoint goes on beside the writer). The writer still checkpoints itself once the log
// passes a hard bound, so a checkpoint that falls behind or fails never lets the log grow
// without end.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/db/connection.hpp"

namespace velk::db {

struct WalCheckpointPolicy {
    // Log pages (frames) at which a commit hands a checkpoint off: SQLite's own step.
    std::int64_t hand_off_pages = 1000;
    // Log pages past which the committing thread checkpoints itself, as SQLite would (one step
    // further while a handed-off round is still running). Above what one session's output store
    // writes (up to ~22,000 pages for its 10,000 lines): at 16,000 the writer's own round came in
    // the middle of a flood and held the session's output for over a tenth of a second. The log
    // file then reaches about 136 MB at most until the periodic truncate.
    std::int64_t writer_pages = 32000;
    // Runs a handed-off checkpoint away from the committing thread; the blocking pool when empty.
    std::function<void(std::function<void()>)> hand_off = {};
    // Opens the checkpoints' own connection on the database's file; Connection::open when empty.
    std::function<Connection(const std::string& path)> open = {};
};

struct WalCheckpointCounts {
    std::uint64_t handed_off = 0;  // checkpoints run off the writer, finished without error
    std::uint64_t by_writer = 0;   // checkpoints the writer ran itself at the bound
    std::int64_t wal_pages = 0;    // the log's size after the last commit
};

class WalCheckpointer : public std::enable_shared_from_this<WalCheckpointer> {
public:
    explicit WalCheckpointer(WalCheckpointPolicy policy);

    // Takes over the automatic checkpoints of `writer`, which must outlive this object's use.
    void attach(sqlite3* writer);
    // Waits for a running checkpoint; later hand-offs do nothing.
    void close();

    // Holds handed-off checkpoints back while the caller checkpoints on its own connection:
    // two checkpoints of one process at once turn the second away as busy.
    std::unique_lock<std::mutex> hold() { return std::unique_lock(mutex_); }

    WalCheckpointCounts counts() const;

private:
    static int on_commit(void* self, sqlite3* writer, const char* schema, int pages);
    void after_commit(sqlite3* writer, std::int64_t pages);
    void run_handed_off(std::int64_t pages);
    // Under mutex_: opens own_ if it is not open (again after a failed open) and has it read the
    // log. False (logged) when either failed.
    bool own_ready();
    // One passive checkpoint on `conn`; false (logged) when it failed. The log's frames and those
    // copied back, when asked for.
    bool checkpoint(sqlite3* conn, std::int64_t pages, std::atomic<std::int64_t>& retry_at, int* log_frames = nullptr,
                    int* copied = nullptr);
    // Syncs the main file through the checkpoints' connection.
    void sync_main_file();

    WalCheckpointPolicy policy_;

    std::string path_;               // none for a memory database
    std::mutex mutex_;               // one checkpoint at a time from this process; guards own_, closed_
    std::optional<Connection> own_;  // none until it opened
    bool closed_ = false;

    std::atomic<bool> pending_{false};
    // After a failed checkpoint the next try waits for another step of log, not the next commit.
    std::atomic<std::int64_t> hand_off_retry_at_{0};
    std::atomic<std::int64_t> writer_retry_at_{0};
    std::atomic<std::int64_t> wal_pages_{0};
    std::atomic<std::uint64_t> handed_off_{0};
    std::atomic<std::uint64_t> by_writer_{0};
};

}  // namespace velk::db
