#include "support/database_damage.hpp"

#include <fstream>
#include <stdexcept>
#include <vector>

#include "daemon/db/connection.hpp"

namespace velk::test {

void overwrite_table_root_page(const std::filesystem::path& database, const std::string& table) {
    std::int64_t page_size = 0, root = 0;
    {
        auto conn = db::Connection::open(database.string());
        // Everything in the write-ahead log goes into the file first, where the damage is done.
        conn.execute_batch("PRAGMA wal_checkpoint(TRUNCATE);");
        auto size = conn.prepare("PRAGMA page_size");
        if (size.step()) page_size = size.int64(0);
        auto page = conn.prepare("SELECT rootpage FROM sqlite_master WHERE type = 'table' AND name = ?1");
        page.bind(1, table);
        if (page.step()) root = page.int64(0);
    }
    if (page_size <= 0 || root <= 1) throw std::runtime_error("no table " + table + " in " + database.string());
    std::fstream f(database, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>((root - 1) * page_size));
    const std::vector<char> junk(static_cast<std::size_t>(page_size), '\xff');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    if (!f) throw std::runtime_error("failed to overwrite a page of " + database.string());
}

}  // namespace velk::test
