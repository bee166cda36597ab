#include "daemon/db/wal_checkpointer.hpp"

#include <sqlite3.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "daemon/core/runtime.hpp"
#include "daemon/db/db_log.hpp"

namespace velk::db {
namespace {

// A connection opens the log at a read (again after another process removed it); a checkpoint
// on one that has not does nothing.
constexpr const char* kOpensTheLog = "SELECT 1 FROM sqlite_schema LIMIT 1;";

}  // namespace

WalCheckpointer::WalCheckpointer(WalCheckpointPolicy policy) : policy_(std::move(policy)) {
    if (!policy_.hand_off) {
        policy_.hand_off = [](std::function<void()> job) {
            asio::post(blocking_pool().get_executor(), std::move(job));
        };
    }
    if (!policy_.open) policy_.open = [](const std::string& path) { return Connection::open(path); };
}

void WalCheckpointer::attach(sqlite3* writer) {
    const char* file = sqlite3_db_filename(writer, "main");
    path_ = file ? file : "";
    if (!path_.empty()) {
        // Opened now, log and all, not at the first checkpoint: its descriptors are there from
        // the start, never a late addition that looks like a leak. Should it fail (a daemon
        // handing over holds the file for a moment), the next hand-off opens it.
        std::lock_guard lock(mutex_);
        own_ready();
    }
    // Replaces SQLite's automatic checkpoint, which is itself such a hook.
    sqlite3_wal_hook(writer, &WalCheckpointer::on_commit, this);
}

void WalCheckpointer::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    own_.reset();
}

WalCheckpointCounts WalCheckpointer::counts() const {
    return {handed_off_.load(), by_writer_.load(), wal_pages_.load()};
}

int WalCheckpointer::on_commit(void* self, sqlite3* writer, const char* /*schema*/, int pages) {
    try {
        static_cast<WalCheckpointer*>(self)->after_commit(writer, pages);
    } catch (const std::exception& e) {
        log::warn("WAL checkpoint failed", {{"error", e.what()}});
    }
    // The commit has taken place whatever happened here: an error would report it as failed.
    return SQLITE_OK;
}

void WalCheckpointer::after_commit(sqlite3* writer, std::int64_t pages) {
    if (pages < wal_pages_.exchange(pages)) {
        // The log started again from its beginning: everything before is in the main file.
        hand_off_retry_at_ = 0;
        writer_retry_at_ = 0;
    }
    if (pages >= policy_.writer_pages && pages >= writer_retry_at_) {
        // Checkpoints fell behind or cannot run: bound the log here. A handed-off round still
        // running is let finish for up to one more step of log (it syncs what it copied, so the
        // round here then has little left to copy and sync); past that it is waited for, so this
        // one is not turned away as busy.
        std::unique_lock lock(mutex_, std::try_to_lock);
        if (!lock) {
            if (pages < policy_.writer_pages + policy_.hand_off_pages) return;
            lock.lock();
        }
        if (checkpoint(writer, pages, writer_retry_at_)) by_writer_.fetch_add(1);
        return;
    }
    if (pages < policy_.hand_off_pages || pages < hand_off_retry_at_) return;
    if (pending_.exchange(true)) return;
    try {
        policy_.hand_off([self = shared_from_this(), pages] { self->run_handed_off(pages); });
    } catch (...) {
        pending_ = false;
        throw;
    }
}

void WalCheckpointer::run_handed_off(std::int64_t pages) {
    std::lock_guard lock(mutex_);
    // Cleared only once this one is done: commits meanwhile would only queue a thread behind it.
    struct Done {
        std::atomic<bool>& pending;
        ~Done() { pending = false; }
    } done{pending_};
    if (closed_ || path_.empty()) return;
    if (!own_ready()) {
        hand_off_retry_at_ = pages + policy_.hand_off_pages;
        return;
    }
    int log_frames = 0, copied = 0;
    if (!checkpoint(own_->handle(), pages, hand_off_retry_at_, &log_frames, &copied)) return;
    handed_off_.fetch_add(1);
    // SQLite syncs the main file only in a round that copies the whole log, and under a steady
    // writer none does (commits go on meanwhile) until the writer's own at the bound: that one
    // then synced every page copied since, tens of MB, with the database's lock held (a fifth
    // of a second of a flood's store). Synced here, off the writer, round by round.
    if (copied < log_frames || wal_pages_.load() > log_frames) sync_main_file();
}

void WalCheckpointer::sync_main_file() {
    sqlite3_file* file = nullptr;
    int rc = sqlite3_file_control(own_->handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file);
    if (rc == SQLITE_OK && file && file->pMethods) rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
    // Nothing is lost: the round that completes the log syncs the file again.
    if (rc != SQLITE_OK) log::warn("WAL checkpoint failed", {{"error", std::string(sqlite3_errstr(rc))}});
}

bool WalCheckpointer::own_ready() {
    try {
        if (!own_) own_.emplace(policy_.open(path_));
        own_->execute_batch(kOpensTheLog);
        return true;
    } catch (const std::exception& e) {
        log::warn("WAL checkpoint failed", {{"error", e.what()}});
        return false;
    }
}

bool WalCheckpointer::checkpoint(sqlite3* conn, std::int64_t pages, std::atomic<std::int64_t>& retry_at,
                                 int* log_frames, int* copied) {
    // Passive: copies what no reader still needs and never waits for readers or writers. The log
    // restarts from its beginning at the next write once all of it is copied back; until then a
    // reader that holds an old snapshot keeps it growing, whoever checkpoints.
    int rc = sqlite3_wal_checkpoint_v2(conn, nullptr, SQLITE_CHECKPOINT_PASSIVE, log_frames, copied);
    if (rc == SQLITE_OK) {
        retry_at = 0;
        return true;
    }
    // Busy: another process (a daemon handing over) is checkpointing; nothing is wrong.
    if ((rc & 0xff) != SQLITE_BUSY) {
        log::warn("WAL checkpoint failed", {{"error", std::string(sqlite3_errmsg(conn))}});
    }
    retry_at = pages + policy_.hand_off_pages;
    return false;
}

}  // namespace velk::db
