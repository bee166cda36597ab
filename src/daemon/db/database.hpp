#pragma once
// The daemon's one SQLite connection behind one mutex; every store goes through it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/db/connection.hpp"
#include "daemon/db/wal_checkpointer.hpp"

namespace velk::db {

// The schema version this build writes and understands.
inline constexpr std::uint32_t kSchemaVersion = 45;

class Database {
public:
    // Opens (creating it 0600 when missing) the database file, applies the connection settings
    // and brings the schema to kSchemaVersion: a new file gets the current schema in one batch,
    // an older one the steps it lacks. Throws velk::Error with the failed step's context.
    // `wal` says when commits hand the log's checkpoints off and when they run them themselves.
    static std::shared_ptr<Database> open(const std::filesystem::path& path, WalCheckpointPolicy wal = {});

    // Test hook: like open(), but a fresh or older database is migrated only up to step
    // `up_to` (and that version stored), replaying every step even on a fresh file. Use it to
    // build fixtures of old versions.
    static std::shared_ptr<Database> open_up_to(const std::filesystem::path& path, std::uint32_t up_to);

    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    // Closes the checkpoints' connection first, so the daemon's own is the file's last and
    // leaves it whole (the log copied back and removed).
    ~Database();

    // Runs `fn(Connection&)` under the mutex; the lock is held for the whole of `fn`. An exception
    // from `fn` never leaves the connection unusable (statements reset, transactions roll back), so
    // the lock has no "poisoned" state.
    template <typename Fn>
    decltype(auto) with(Fn&& fn) {
        std::lock_guard lock(mutex_);
        recover_if_needed();
        return fn(conn_);
    }

    // Folds the write-ahead log back into the main file and truncates it.
    void checkpoint_wal();

    WalCheckpointCounts wal_checkpoints() const { return checkpointer_->counts(); }

private:
    // How a file with no schema yet gets one: the current schema at once, or every step.
    enum class FreshBuild { current_schema, replay };

    Database(Connection conn, WalCheckpointPolicy wal);
    static std::shared_ptr<Database> open_impl(const std::filesystem::path& path, std::uint32_t up_to,
                                               FreshBuild fresh_build, WalCheckpointPolicy wal);
    // A transaction left open by an operation whose rollback failed is rolled back here, so one
    // failure never leaks into the next operation.
    void recover_if_needed() noexcept;

    std::mutex mutex_;
    // Declared before the connection: its commit hook points here until the connection closes.
    std::shared_ptr<WalCheckpointer> checkpointer_;
    Connection conn_;
};

// The start-up entry point: Database::open under the name the rest of the daemon knows.
inline std::shared_ptr<Database> open_database(const std::filesystem::path& path) { return Database::open(path); }

// The stored schema version, or nothing when the row is missing or its value is not text. A
// database that cannot be read throws: it is damaged, not fresh.
std::optional<std::string> read_schema_version(Connection& conn);

}  // namespace velk::db
