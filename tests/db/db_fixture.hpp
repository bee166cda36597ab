#pragma once
// A database in a temporary directory, and raw SQL access for arranging and inspecting rows.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/db/database.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "util/error.hpp"

namespace velk::db::test {

// The shared capture, under the name this suite's tests use.
class LogCapture : public velk::test::LogCapture {
public:
    std::size_t occurrences(const std::string& needle) const { return count(needle); }
};

class DbTest : public ::testing::Test {
protected:
    LogCapture logs_;
    std::filesystem::path db_path() const { return dir_.path() / "data.sqlite3"; }
    Database& db() {
        if (!db_) db_ = Database::open(db_path());
        return *db_;
    }
    void reopen() {
        db_.reset();
        db_ = Database::open(db_path());
    }
    void close() { db_.reset(); }

    // Runs SQL on its own connection, without opening (and so migrating) the database.
    void raw_exec(const std::string& sql) {
        auto raw = Connection::open(db_path().string());
        raw.execute_batch(sql.c_str());
    }
    void exec(const std::string& sql) {
        db().with([&](Connection& c) { c.execute_batch(sql.c_str()); });
    }
    // The first column of every row, as text ("NULL" for NULL).
    std::vector<std::string> column(const std::string& sql) {
        return db().with([&](Connection& c) {
            auto stmt = c.prepare(sql);
            std::vector<std::string> out;
            while (stmt.step()) {
                out.push_back(stmt.type(0) == StorageClass::null ? "NULL" : stmt.text_or(0, "?"));
                if (stmt.type(0) == StorageClass::integer) out.back() = std::to_string(stmt.int64(0));
            }
            return out;
        });
    }
    std::string scalar(const std::string& sql) {
        auto v = column(sql);
        return v.empty() ? "<none>" : v.front();
    }
    std::int64_t count(const std::string& table) { return std::stoll(scalar("SELECT COUNT(*) FROM " + table)); }

    velk::test::TempDir dir_;
    std::shared_ptr<Database> db_;
};

// Builds a database at schema version `version` (steps 1..version applied) and closes it.
inline void make_fixture(const std::filesystem::path& path, std::uint32_t version) {
    Database::open_up_to(path, version);
}

}  // namespace velk::db::test
