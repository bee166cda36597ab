#include "daemon/db/database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "daemon/db/current_schema.hpp"
#include "daemon/db/db_log.hpp"
#include "daemon/db/migrations.hpp"
#include "daemon/db/row_helpers.hpp"
#include "platform/durable_fs.hpp"
#include "util/error.hpp"

namespace velk::db {
namespace {

constexpr const char* kSetVersionSql = "INSERT OR REPLACE INTO metadata (key, value) VALUES ('schema_version', ?1)";

// The database holds secrets: it, its write-ahead log and its shared-memory file are owner-only.
// SQLite gives the -wal and -shm files the main file's mode, so creating that one 0600 suffices;
// files left by an earlier run are tightened too.
void prepare_private_file(const std::string& path) {
    if (path.rfind("file:", 0) == 0 || path.empty() || path == ":memory:") return;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw Error(std::string("cannot create database file: ") + std::strerror(errno));
    ::fchmod(fd, 0600);
    ::close(fd);
    for (const char* suffix : {"-wal", "-shm"}) {
        ::chmod((path + suffix).c_str(), 0600);  // absent side files are fine
    }
}

struct Setting {
    const char* sql;  // nullptr: the busy timeout
    const char* context;
};

// The busy timeout comes first: switching to WAL reads the file, and another process (a daemon
// handing over to its replacement) may hold it for a moment.
constexpr Setting kSettings[] = {
    {nullptr, "failed to set busy timeout"},
    {"PRAGMA foreign_keys = ON;", "failed to enable foreign keys"},
    {"PRAGMA journal_mode = WAL;", "failed to set WAL journal mode"},
    {"PRAGMA synchronous = NORMAL;", "failed to set synchronous mode"},
    {"PRAGMA cache_size = -32768;", "failed to set cache size"},
};

constexpr const char* kMetadataSql = "CREATE TABLE IF NOT EXISTS metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL);";
constexpr const char* kMetadataContext = "failed to create metadata table";

void write_version(Connection& conn, std::uint32_t version, const char* context) {
    with_context(context, [&] { conn.prepare(kSetVersionSql).bind(1, std::to_string(version)).run(); });
}

// Runs every step numbered above `after` and up to `up_to`. Upgrading, each step and the record
// of the version it reached commit together, so an interrupted upgrade resumes where it stopped.
// A fresh database is built in one transaction: it holds every table or none, and a first start
// does not pay a commit per step.
void run_steps(Connection& conn, std::uint32_t after, std::uint32_t up_to, bool fresh, const char* version_context) {
    std::optional<Transaction> whole;
    if (fresh) with_context("failed to begin the initial migration", [&] { whole.emplace(conn); });
    for (std::uint32_t step : migration_steps()) {
        if (step > up_to) break;
        if (step <= after) continue;
        if (step == 1 && !fresh) continue;
        std::optional<Transaction> tx;
        if (!fresh) with_context("failed to begin migration v" + std::to_string(step), [&] { tx.emplace(conn); });
        run_migration(conn, step);
        write_version(conn, step, version_context);
        if (tx) with_context("failed to commit migration v" + std::to_string(step), [&] { tx->commit(); });
    }
    if (whole) with_context("failed to commit the initial migration", [&] { whole->commit(); });
}

// Nothing but the metadata table the settings create: nothing to upgrade, so the current schema
// can be created in one batch instead of replaying every step.
bool holds_only_metadata(Connection& conn) {
    return with_context("failed to inspect the database schema", [&] {
        auto stmt = conn.prepare(
            "SELECT COUNT(*) FROM sqlite_master "
            "WHERE name NOT IN ('metadata', 'sqlite_autoindex_metadata_1')");
        return stmt.step() && stmt.int64(0) == 0;
    });
}

// A file with no table at all: the new one the open created, or one left empty.
bool holds_nothing(Connection& conn) {
    return with_context("failed to inspect the database schema", [&] {
        auto stmt = conn.prepare("SELECT COUNT(*) FROM sqlite_master");
        return stmt.step() && stmt.int64(0) == 0;
    });
}

// The metadata table comes with the schema: a first start commits once, not once for the
// table and again for the rest.
void create_fresh(Connection& conn, bool with_metadata) {
    std::optional<Transaction> tx;
    with_context("failed to begin the initial migration", [&] { tx.emplace(conn); });
    if (with_metadata) with_context(kMetadataContext, [&] { conn.execute_batch(kMetadataSql); });
    create_current_schema(conn);
    write_version(conn, kSchemaVersion, "failed to set schema version");
    with_context("failed to commit the initial migration", [&] { tx->commit(); });
}

// Where a new database is built before it takes its name.
std::string side_path(const std::string& path) { return path + ".building"; }

bool absent_or_empty(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errno == ENOENT;
    return S_ISREG(st.st_mode) && st.st_size == 0;
}

void remove_with_side_files(const std::string& path) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::remove((path + suffix).c_str());
}

// A plain file with no database in it yet, and no log that could hold one.
bool needs_building(const std::string& path) {
    if (path.rfind("file:", 0) == 0 || path.empty() || path == ":memory:") return false;
    return absent_or_empty(path) && absent_or_empty(path + "-wal");
}

// A new database is built whole under another name and renamed into place: written with no
// journal and no syncs, switched to WAL, then flushed once and its directory once (switching an
// empty file to WAL where it lies took a journaled commit and the log's first sync: six flushes).
// A crash part-way leaves only the side file, which the next build starts afresh: the database's
// own name never holds part of one. The caller owns the data directory (the daemon holds its
// instance lock), so no other process builds or opens the file meanwhile.
void build_beside(const std::string& path) {
    const std::string side = side_path(path);
    remove_with_side_files(side);
    try {
        {
            Connection c = with_context("failed to open SQLite database", [&] {
                prepare_private_file(side);
                return Connection::open(side);
            });
            with_context("failed to prepare the new database " + side,
                         [&] { c.execute_batch("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"); });
            log::info("fresh database, running initial migration (v" + std::to_string(kSchemaVersion) + ")");
            create_fresh(c, true);
            with_context("failed to set WAL journal mode of " + side,
                         [&] { c.execute_batch("PRAGMA journal_mode = WAL;"); });
            log::info("migration v" + std::to_string(kSchemaVersion) + " completed");
        }
        with_context("failed to flush the new database " + side, [&] { platform::sync_file(side); });
        // A journal beside a database with no pages holds nothing, but beside a full one it
        // would be played back into it.
        std::remove((path + "-journal").c_str());
        if (::rename(side.c_str(), path.c_str()) != 0)
            throw Error("failed to move the new database into place: " + std::string(std::strerror(errno)));
        remove_with_side_files(side);
    } catch (...) {
        remove_with_side_files(side);
        throw;
    }
    platform::sync_directory(std::filesystem::path(path).parent_path());
}

}  // namespace

std::optional<std::string> read_schema_version(Connection& conn) {
    auto stmt = conn.prepare("SELECT value FROM metadata WHERE key = 'schema_version'");
    if (!stmt.step() || stmt.type(0) != StorageClass::text) return std::nullopt;
    return stmt.text_or(0, "");  // not UTF-8: a version no one wrote
}

Database::Database(Connection conn, WalCheckpointPolicy wal)
    : checkpointer_(std::make_shared<WalCheckpointer>(std::move(wal))), conn_(std::move(conn)) {}

Database::~Database() { checkpointer_->close(); }

std::shared_ptr<Database> Database::open(const std::filesystem::path& path, WalCheckpointPolicy wal) {
    return open_impl(path, kSchemaVersion, FreshBuild::current_schema, std::move(wal));
}

std::shared_ptr<Database> Database::open_up_to(const std::filesystem::path& path, std::uint32_t up_to) {
    return open_impl(path, up_to, FreshBuild::replay, {});
}

std::shared_ptr<Database> Database::open_impl(const std::filesystem::path& path, std::uint32_t up_to,
                                              FreshBuild fresh_build, WalCheckpointPolicy wal) {
    const std::string path_text = path.string();
    log::info("opening database", {{"path", path_text}});
    const bool built = fresh_build == FreshBuild::current_schema && needs_building(path_text);
    if (built) build_beside(path_text);
    Connection conn = with_context("failed to open SQLite database", [&] {
        prepare_private_file(path_text);
        return Connection::open(path_text);
    });
    std::shared_ptr<Database> db(new Database(std::move(conn), std::move(wal)));
    std::lock_guard lock(db->mutex_);
    Connection& c = db->conn_;

    // A file that is no database fails at the first setting that reads it: the one line says which.
    for (const auto& s : kSettings) {
        with_context(std::string(s.context) + " of " + path_text, [&] {
            if (s.sql) {
                c.execute_batch(s.sql);
            } else {
                c.set_busy_timeout(5000);
            }
        });
    }
    db->checkpointer_->attach(c.handle());

    // An empty file is fresh without asking its metadata: the table is made with the schema.
    const bool empty = fresh_build == FreshBuild::current_schema && holds_nothing(c);
    std::optional<std::uint32_t> stored;
    if (!empty) {
        with_context(kMetadataContext + std::string(" of ") + path_text, [&] { c.execute_batch(kMetadataSql); });
        auto text =
            with_context("failed to read the schema version of " + path_text, [&] { return read_schema_version(c); });
        if (text) stored = parse_schema_version(*text);
    }

    if (!stored) {
        log::info("fresh database, running initial migration (v" + std::to_string(kSchemaVersion) + ")");
        if (empty) {
            create_fresh(c, true);
        } else if (fresh_build == FreshBuild::current_schema && holds_only_metadata(c)) {
            create_fresh(c, false);
        } else {
            run_steps(c, 0, up_to, /*fresh=*/true, "failed to set schema version");
            write_version(c, up_to, "failed to set schema version");
        }
        log::info("migration v" + std::to_string(kSchemaVersion) + " completed");
    } else if (*stored < up_to) {
        log::info("database schema migration needed", {{"from_version", *stored}, {"to_version", kSchemaVersion}});
        run_steps(c, *stored, up_to, /*fresh=*/false, "failed to update schema version");
        write_version(c, up_to, "failed to update schema version");
        log::info("migration to v" + std::to_string(kSchemaVersion) + " completed");
    } else if (!built) {
        log::debug("database schema is up to date", {{"schema_version", *stored}});
    }

    log::info("database initialized successfully");
    return db;
}

void Database::recover_if_needed() noexcept {
    if (conn_.in_transaction()) {
        log::warn("rolling back a transaction left open by a failed database operation");
        sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void Database::checkpoint_wal() {
    with([this](Connection& c) {
        auto alone = checkpointer_->hold();
        with_context("failed to checkpoint WAL", [&] { c.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);"); });
    });
}

}  // namespace velk::db
