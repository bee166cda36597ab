/*
 * Saves, deletes and loads worktree rows, each call working on the connection that Database::with
 * hands it and running a cached statement with bound values. Ids and times are stored as text: the
 * save formats them and map_worktree_row parses them back on load. A row that cannot be mapped is
 * dropped from the result, while the SQL steps run inside with_context under a phrase that names
 * the operation.
 */
#include "daemon/db/worktrees.hpp"

#include "daemon/db/db_time.hpp"
#include "daemon/db/row_helpers.hpp"
#include "daemon/db/store_support.hpp"

namespace velk::db {
namespace {

// One result row of the worktree query, or nothing when it is to be left out.
std::optional<WorktreeRow> map_worktree_row(const Statement& row) {
    std::string path, project_id, branch, base_sha, created_at;
    std::optional<std::string> team_id;
    try {
        // Column numbers follow the SELECT list in db_load_worktrees; the two must change
        // together.
        path = row.text(0);
        project_id = row.text(1);
        branch = row.text(2);
        base_sha = row.text(3);
        created_at = row.text(4);
        team_id = row.optional_text(5);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    auto project = parse_uuid_lenient(project_id);
    auto created = parse_db_time(created_at);
    if (!project || !created) return std::nullopt;
    WorktreeRow w{std::move(path), *project, std::move(branch), std::move(base_sha), *created, {}};
    // A team id that does not parse leaves the field empty and keeps the row, unlike the project
    // id and creation time above.
    if (team_id) w.team_id = parse_uuid_lenient(*team_id);
    return w;
}

}  // namespace

void db_save_worktree(Database& db, const WorktreeRow& w) {
    db.with([&](Connection& c) {
        with_context("failed to save worktree", [&] {
            // A replace writes the whole row anew, so every column takes its value from w, the
            // creation time included.
            c.cached(
                 "INSERT OR REPLACE INTO worktrees (path, project_id, branch, base_sha, created_at, "
                 "team_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
                .bind(1, w.path)
                .bind(2, w.project_id.to_string())
                .bind(3, w.branch)
                .bind(4, w.base_sha)
                .bind(5, format_db_time(w.created_at))
                .bind(6, w.team_id ? std::optional(w.team_id->to_string()) : std::nullopt)
                .run();
        });
    });
}

// A path without a row is no error: the DELETE then matches nothing.
void db_delete_worktree(Database& db, std::string_view path) {
    db.with([&](Connection& c) {
        with_context("failed to delete worktree",
                     [&] { c.cached("DELETE FROM worktrees WHERE path = ?1").bind(1, path).run(); });
    });
}

std::vector<WorktreeRow> db_load_worktrees(Database& db, const Uuid& project_id) {
    return db.with([&](Connection& c) {
        Statement stmt = with_context("failed to prepare worktree query", [&] {
            return c.cached(
                "SELECT path, project_id, branch, base_sha, created_at, team_id FROM worktrees "
                "WHERE project_id = ?1");
        });
        with_context("failed to query worktrees", [&] { stmt.bind(1, project_id.to_string()); });
        std::vector<WorktreeRow> out;
        while (step_or_end(stmt)) {
            if (auto w = map_worktree_row(stmt)) out.push_back(std::move(*w));
        }
        return out;
    });
}

}  // namespace velk::db
