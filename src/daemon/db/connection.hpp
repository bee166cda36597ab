#pragma once
// A thin RAII layer over the SQLite C API: one connection, prepared statements with positional
// parameters, a cache of compiled statements, and scoped transactions.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace velk::db {

class Connection;

// SQLite storage classes, as reported for one column value.
enum class StorageClass { integer, real, text, blob, null };
std::string_view storage_class_name(StorageClass c);

// A prepared statement. Parameters are positional (?1, ?2, …) and numbered from 1; columns from 0.
// A statement taken from the connection's cache goes back there, reset, when this object dies.
class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    Statement& bind(int index, std::string_view text);
    // Binds the text itself, not a copy: the caller keeps it alive until the statement has been
    // stepped and bound again, reset or given back. For large texts bound once per row.
    Statement& bind_unowned(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, std::uint32_t value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Statement& bind(int index, std::nullopt_t);
    Statement& bind_blob(int index, const std::vector<std::uint8_t>& bytes);
    template <typename T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, std::nullopt);
    }

    // Binds every argument in order, starting at ?1.
    template <typename... Args>
    Statement& bind_all(const Args&... args) {
        int i = 0;
        (bind(++i, args), ...);
        return *this;
    }

    // Advances to the next row; false when the statement is done. Throws velk::Error on failure.
    bool step();
    // Runs a statement that returns no rows to its end and resets it for another use.
    void run();
    // Makes the statement ready to be bound and stepped again.
    void reset();

    // Strict column readers: each accepts exactly the storage classes its kind allows and
    // throws velk::Error naming the column index, its name and the stored class otherwise.
    StorageClass type(int col) const;
    std::string text(int col) const;                            // TEXT, valid UTF-8
    std::optional<std::string> optional_text(int col) const;    // NULL or TEXT
    std::int64_t int64(int col) const;                          // INTEGER
    std::optional<std::int64_t> optional_int64(int col) const;  // NULL or INTEGER
    bool boolean(int col) const;                                // INTEGER, non-zero is true
    std::vector<std::uint8_t> bytes(int col) const;             // BLOB
    // Lenient reader: the text, or `fallback` when the value is not readable as text.
    std::string text_or(int col, std::string_view fallback) const;

    sqlite3_stmt* handle() const { return stmt_; }

private:
    friend class Connection;
    Statement(Connection* owner, sqlite3_stmt* stmt, std::string cache_key);
    void release() noexcept;
    [[noreturn]] void throw_type(int col, std::string_view wanted) const;

    Connection* owner_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::string cache_key_;  // empty when not cached
};

class Connection {
public:
    // Opens read-write, creating the file when missing, with URI names allowed and without
    // SQLite's own mutex (callers serialise all use).
    static Connection open(const std::string& path);

    Connection() = default;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs one or more statements separated by semicolons, with no parameters.
    void execute_batch(const char* sql);
    // Compiles `sql` once for this use.
    Statement prepare(std::string_view sql);
    // Takes the compiled statement for `sql` from the cache, compiling it on first use.
    // `sql` must be a constant of the program, never text from outside.
    Statement cached(std::string_view sql);

    void set_busy_timeout(int millis);
    std::int64_t changes() const;
    bool in_transaction() const;
    sqlite3* handle() const { return db_; }

    [[noreturn]] void throw_last_error() const;

private:
    friend class Statement;
    void give_back(std::string key, sqlite3_stmt* stmt) noexcept;
    void close() noexcept;

    sqlite3* db_ = nullptr;
    // Idle compiled statements by SQL text; a statement in use is out of the map.
    std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// A deferred transaction that rolls back unless committed.
class Transaction {
public:
    // Throws when BEGIN fails; callers add their own context.
    explicit Transaction(Connection& conn);
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();
    void commit();

private:
    Connection& conn_;
    bool open_ = true;
};

// Reads every row of a stepped statement through `read`, in row order. The first failure of a step
// or a column throws; nothing read before it is returned.
template <typename Reader>
auto collect_rows(Statement& stmt, Reader&& read) {
    std::vector<decltype(read(stmt))> out;
    while (stmt.step()) out.push_back(read(stmt));
    return out;
}

}  // namespace velk::db
