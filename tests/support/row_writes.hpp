#pragma once
// Which rows of a table were inserted or updated, told by triggers on the test's database.
#include <string>
#include <vector>

#include "daemon/db/connection.hpp"
#include "daemon/db/database.hpp"

namespace velk::test {

class RowWrites {
public:
    // Watches `table` (a constant of the test) from now on.
    RowWrites(db::Database& db, const std::string& table) : db_(db), table_(table) {
        const std::string sql =
            "CREATE TABLE IF NOT EXISTS test_row_writes (tbl TEXT, id TEXT);"
            "CREATE TRIGGER test_written_insert_" +
            table + " AFTER INSERT ON " + table + " BEGIN INSERT INTO test_row_writes VALUES ('" + table +
            "', new.id); END;"
            "CREATE TRIGGER test_written_update_" +
            table + " AFTER UPDATE ON " + table + " BEGIN INSERT INTO test_row_writes VALUES ('" + table +
            "', new.id); END;";
        db_.with([&](db::Connection& c) { c.execute_batch(sql.c_str()); });
    }
    // The ids written, in order.
    std::vector<std::string> ids() const {
        return db_.with([&](db::Connection& c) {
            std::vector<std::string> out;
            db::Statement s = c.prepare("SELECT id FROM test_row_writes WHERE tbl = ?1 ORDER BY rowid");
            s.bind(1, table_);
            while (s.step()) out.push_back(s.text(0));
            return out;
        });
    }

private:
    db::Database& db_;
    std::string table_;
};

}  // namespace velk::test
