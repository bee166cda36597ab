#include "daemon/projects/project_store.hpp"

#include "daemon/core/log.hpp"
#include "daemon/db/projects.hpp"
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

class DatabaseRootKeeper final : public ProjectRootKeeper {
public:
    explicit DatabaseRootKeeper(std::shared_ptr<db::Database> db) : db_(std::move(db)) {}
    void keep(const KnownProjectRoot& root) override {
        attempt(root.project, [&] {
            db::db_save_project_root(
                *db_, db::ProjectRootRow{root.project, root.dir, static_cast<std::uint64_t>(root.identity.dev),
                                         static_cast<std::uint64_t>(root.identity.ino), root.owner});
        });
    }
    void forget(const Uuid& project) override {
        attempt(project, [&] { db::db_delete_project_root(*db_, project); });
    }

private:
    template <typename F>
    void attempt(const Uuid& project, F write) noexcept {
        try {
            write();
        } catch (const std::exception& e) {
            log::warn("velk_daemon::projects", "failed to store the directory a project was made with",
                      {{"project_id", project.to_string()}, {"error", e.what()}});
        }
    }
    std::shared_ptr<db::Database> db_;
};

}  // namespace

std::shared_ptr<ProjectRootKeeper> database_root_keeper(std::shared_ptr<db::Database> db) {
    db::ensure_project_roots_table(*db);
    return std::make_shared<DatabaseRootKeeper>(std::move(db));
}

std::vector<KnownProjectRoot> load_project_roots(db::Database& db) {
    std::vector<KnownProjectRoot> out;
    for (auto& row : db::db_load_project_roots(db))
        out.push_back(
            KnownProjectRoot{row.project_id, std::move(row.working_dir), row.owner,
                             platform::DirIdentity{static_cast<dev_t>(row.device), static_cast<ino_t>(row.inode)}});
    return out;
}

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
