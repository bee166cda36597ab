#pragma once
// Damage done to a closed data.sqlite3 the way a failing disk does it: a page overwritten.
#include <filesystem>
#include <string>

namespace velk::test {

// Overwrites the first page of `table`'s b-tree with bytes no page holds. The file's first page
// (the schema) stays intact, so the file still opens and only reading that table fails.
void overwrite_table_root_page(const std::filesystem::path& database, const std::string& table);

}  // namespace velk::test
