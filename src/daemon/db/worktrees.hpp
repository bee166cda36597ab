#pragma once
// The worktree store: table `worktrees`, the git worktrees the daemon made for projects.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/db/database.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace velk::db {

struct WorktreeRow {
    std::string path;  // the key
    Uuid project_id;
    std::string branch;
    std::string base_sha;
    SystemTime created_at;
    std::optional<Uuid> team_id;
};
using WorktreeRecord = WorktreeRow;

// Inserts the row or replaces the row with the same path.
void db_save_worktree(Database& db, const WorktreeRow& worktree);
void db_delete_worktree(Database& db, std::string_view path);
// The rows stored for exactly this project id; unreadable rows, and rows whose project id or
// creation time does not parse, are left out.
std::vector<WorktreeRow> db_load_worktrees(Database& db, const Uuid& project_id);

}  // namespace velk::db
