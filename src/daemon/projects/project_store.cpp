#include "daemon/projects/project_store.hpp"

#include "daemon/db/projects.hpp"
#include "daemon/core/log.hpp"
#include "wire/json/reader.hpp"
#include "wire/runtime/codec.hpp"

namespace velk::projects {

namespace {

db::ProjectRow to_row(const wire::Project& p) {
    db::ProjectRow row;
    row.id = p.id;
    row.name = p.name;
    row.description = p.description;
    row.working_dir = p.working_dir;
    row.created_at = p.created_at;
    row.last_active = p.last_active;
    row.node_id = p.node_id;
    row.run_as_users.clear();
    wire::write(row.run_as_users, p.run_as_users);
    row.updated_at = p.updated_at;
    row.default_shell = p.default_shell;
    return row;
}

wire::Project from_row(db::ProjectRow row) {
    wire::Project p;
    p.id = row.id;
    p.name = std::move(row.name);
    p.description = std::move(row.description);
    p.working_dir = std::move(row.working_dir);
    p.created_at = row.created_at;
    p.last_active = row.last_active;
    p.updated_at = row.updated_at;
    p.node_id = row.node_id;
    try {
        json::Arena arena;
        wire::read(json::parse(row.run_as_users, arena), p.run_as_users);
    } catch (const std::exception& e) {
        log::warn("velk_daemon::projects", "ignoring unreadable run_as_users of project",
                  {{"project_id", p.id.to_string()}, {"error", e.what()}});
    }
    p.default_shell = std::move(row.default_shell);
    return p;
}

}  // namespace

void save_project(db::Database& db, const wire::Project& project) { db::db_save_project(db, to_row(project)); }

void save_projects(db::Database& db, const std::vector<wire::Project>& projects) {
    std::vector<db::ProjectRow> rows;
    rows.reserve(projects.size());
    for (const auto& p : projects) rows.push_back(to_row(p));
    db::db_save_projects(db, rows);
}

std::vector<wire::Project> load_projects(db::Database& db) {
    std::vector<wire::Project> out;
    for (auto& row : db::db_load_projects(db)) out.push_back(from_row(std::move(row)));
    return out;
}

}  // namespace velk::projects
