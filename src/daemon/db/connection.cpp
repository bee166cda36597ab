#include "daemon/db/connection.hpp"

#include <sqlite3.h>
#include <utf8proc.h>

#include <cstring>

#include "daemon/db/sqlite_memory.hpp"
#include "util/error.hpp"

namespace velk::db {
namespace {

// More distinct statements than the program has means something builds SQL on the fly.
constexpr std::size_t kStatementCacheCapacity = 256;

// Returns the byte offset of the first invalid sequence, or npos.
std::size_t first_invalid_utf8(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        utf8proc_int32_t cp;
        auto len = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(n - i), &cp);
        if (len <= 0) return i;
        i += static_cast<std::size_t>(len);
    }
    return std::string::npos;
}

StorageClass to_class(int t) {
    switch (t) {
        case SQLITE_INTEGER: return StorageClass::integer;
        case SQLITE_FLOAT: return StorageClass::real;
        case SQLITE_TEXT: return StorageClass::text;
        case SQLITE_BLOB: return StorageClass::blob;
        default: return StorageClass::null;
    }
}

}  // namespace

std::string_view storage_class_name(StorageClass c) {
    switch (c) {
        case StorageClass::integer: return "INTEGER";
        case StorageClass::real: return "REAL";
        case StorageClass::text: return "TEXT";
        case StorageClass::blob: return "BLOB";
        case StorageClass::null: return "NULL";
    }
    return "NULL";
}

// ---- Statement ----

Statement::Statement(Connection* owner, sqlite3_stmt* stmt, std::string cache_key)
    : owner_(owner), stmt_(stmt), cache_key_(std::move(cache_key)) {}

Statement::Statement(Statement&& other) noexcept
    : owner_(other.owner_), stmt_(other.stmt_), cache_key_(std::move(other.cache_key_)) {
    other.stmt_ = nullptr;
    other.cache_key_.clear();
}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = other.owner_;
        stmt_ = other.stmt_;
        cache_key_ = std::move(other.cache_key_);
        other.stmt_ = nullptr;
        other.cache_key_.clear();
    }
    return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
    if (!stmt_) return;
    if (!cache_key_.empty() && owner_) {
        owner_->give_back(std::move(cache_key_), stmt_);
    } else {
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
    cache_key_.clear();
}

namespace {
void check_bind(sqlite3_stmt* stmt, int rc) {
    if (rc != SQLITE_OK) throw Error(sqlite3_errmsg(sqlite3_db_handle(stmt)));
}
}  // namespace

Statement& Statement::bind(int index, std::string_view text) {
    check_bind(stmt_, sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind_unowned(int index, std::string_view text) {
    check_bind(stmt_, sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8));
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    check_bind(stmt_, sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
    check_bind(stmt_, sqlite3_bind_null(stmt_, index));
    return *this;
}

Statement& Statement::bind_blob(int index, const std::vector<std::uint8_t>& bytes) {
    // A zero-length blob must still be a BLOB, not NULL.
    check_bind(stmt_, bytes.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                                    : sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw Error(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
}

void Statement::run() {
    while (step()) {
    }
    reset();
}

void Statement::reset() { sqlite3_reset(stmt_); }

StorageClass Statement::type(int col) const { return to_class(sqlite3_column_type(stmt_, col)); }

void Statement::throw_type(int col, std::string_view wanted) const {
    const char* name = sqlite3_column_name(stmt_, col);
    throw Error("invalid column type " + std::string(storage_class_name(type(col))) + " at index " +
                std::to_string(col) + " (column " + (name ? name : "?") + "), expected " + std::string(wanted));
}

std::string Statement::text(int col) const {
    if (type(col) != StorageClass::text) throw_type(col, "TEXT");
    auto* p = sqlite3_column_text(stmt_, col);
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
    if (auto bad = first_invalid_utf8(p, n); bad != std::string::npos) {
        throw Error("conversion failed for column at index " + std::to_string(col) + " (TEXT): invalid UTF-8 at byte " +
                    std::to_string(bad));
    }
    return std::string(reinterpret_cast<const char*>(p), n);
}

std::optional<std::string> Statement::optional_text(int col) const {
    if (type(col) == StorageClass::null) return std::nullopt;
    return text(col);
}

std::int64_t Statement::int64(int col) const {
    if (type(col) != StorageClass::integer) throw_type(col, "INTEGER");
    return sqlite3_column_int64(stmt_, col);
}

std::optional<std::int64_t> Statement::optional_int64(int col) const {
    if (type(col) == StorageClass::null) return std::nullopt;
    return int64(col);
}

bool Statement::boolean(int col) const { return int64(col) != 0; }

std::vector<std::uint8_t> Statement::bytes(int col) const {
    if (type(col) != StorageClass::blob) throw_type(col, "BLOB");
    auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
    return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>{};
}

std::string Statement::text_or(int col, std::string_view fallback) const {
    try {
        return text(col);
    } catch (const Error&) {
        return std::string(fallback);
    }
}

// ---- Connection ----

Connection Connection::open(const std::string& path) {
    if (path.find('\0') != std::string::npos) throw Error("path contains a NUL byte");
    use_own_arena_for_sqlite();
    Connection c;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &c.db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = c.db_ ? sqlite3_errmsg(c.db_) : sqlite3_errstr(rc);
        throw Error(msg);
    }
    sqlite3_extended_result_codes(c.db_, 1);
    return c;
}

Connection::Connection(Connection&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) {
    other.db_ = nullptr;
    other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = other.db_;
        cache_ = std::move(other.cache_);
        other.db_ = nullptr;
        other.cache_.clear();
    }
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    cache_.clear();
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
}

void Connection::throw_last_error() const { throw Error(sqlite3_errmsg(db_)); }

void Connection::execute_batch(const char* sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw Error(msg);
    }
}

Statement Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) throw_last_error();
    return Statement(this, stmt, {});
}

Statement Connection::cached(std::string_view sql) {
    std::string key(sql);
    if (auto it = cache_.find(key); it != cache_.end()) {
        sqlite3_stmt* stmt = it->second;
        cache_.erase(it);
        return Statement(this, stmt, std::move(key));
    }
    sqlite3_stmt* stmt = nullptr;
    int rc =
        sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) throw_last_error();
    return Statement(this, stmt, std::move(key));
}

void Connection::give_back(std::string key, sqlite3_stmt* stmt) noexcept {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (!db_ || cache_.size() >= kStatementCacheCapacity || cache_.count(key)) {
        sqlite3_finalize(stmt);
        return;
    }
    try {
        cache_.emplace(std::move(key), stmt);
    } catch (...) {
        sqlite3_finalize(stmt);
    }
}

void Connection::set_busy_timeout(int millis) {
    if (sqlite3_busy_timeout(db_, millis) != SQLITE_OK) throw_last_error();
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Transaction ----

Transaction::Transaction(Connection& conn) : conn_(conn) { conn_.execute_batch("BEGIN DEFERRED"); }

Transaction::~Transaction() {
    if (open_ && conn_.in_transaction()) {
        sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

void Transaction::commit() {
    conn_.execute_batch("COMMIT");
    open_ = false;
}

}  // namespace velk::db
