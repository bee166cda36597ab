#include "daemon/db/projects.hpp"

#include "daemon/db/db_time.hpp"
#include "daemon/db/removal_marks.hpp"
#include "daemon/db/row_helpers.hpp"
#include "daemon/db/store_support.hpp"

namespace velk::db {

namespace {

void save_row(Connection& c, const ProjectRow& p) {
    c.cached(
         "INSERT INTO projects (id, name, description, working_dir, created_at, last_active, "
         "node_id, run_as_users, updated_at, default_shell) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
         "ON CONFLICT(id) DO UPDATE SET name = excluded.name, "
         "description = excluded.description, working_dir = excluded.working_dir, "
         "created_at = excluded.created_at, last_active = excluded.last_active, "
         "node_id = excluded.node_id, run_as_users = excluded.run_as_users, "
         "updated_at = excluded.updated_at, default_shell = excluded.default_shell")
        .bind(1, p.id.to_string())
        .bind(2, p.name)
        .bind(3, p.description)
        .bind(4, p.working_dir)
        .bind(5, format_db_time(p.created_at))
        .bind(6, p.last_active ? std::optional(format_db_time(*p.last_active)) : std::nullopt)
        .bind(7, p.node_id ? std::optional(p.node_id->to_string()) : std::nullopt)
        .bind(8, p.run_as_users)
        .bind(9, format_db_time(p.updated_at))
        .bind(10, p.default_shell)
        .run();
}

}  // namespace

void db_save_project(Database& db, const ProjectRow& p) {
    log::debug("saving project to database", {{"project_id", p.id.to_string()}});
    db.with([&](Connection& c) { with_context("failed to save project", [&] { save_row(c, p); }); });
}

void db_save_projects(Database& db, const std::vector<ProjectRow>& projects) {
    log::debug("saving projects to database", {{"count", projects.size()}});
    db.with([&](Connection& c) {
        with_context("failed to save projects", [&] {
            Transaction tx(c);
            for (const auto& p : projects) save_row(c, p);
            tx.commit();
        });
    });
}

std::vector<ProjectRow> db_load_projects(Database& db) {
    log::debug("loading all projects from database");
    auto projects = db.with([](Connection& c) {
        Statement stmt = with_context("failed to prepare project load", [&] {
            return c.cached(
                "SELECT id, name, description, working_dir, created_at, last_active, node_id, "
                "run_as_users, updated_at, default_shell FROM projects");
        });
        std::vector<ProjectRow> out;
        const auto now = now_utc();
        while (step_or_warn(stmt, "skipping malformed project row")) {
            std::string id, name, working_dir, created_at;
            std::optional<std::string> description, last_active, node_id, updated_at, default_shell;
            try {
                id = stmt.text(0);
                name = stmt.text(1);
                description = stmt.optional_text(2);
                working_dir = stmt.text(3);
                created_at = stmt.text(4);
                last_active = stmt.optional_text(5);
                node_id = stmt.optional_text(6);
                updated_at = stmt.optional_text(8);
                default_shell = stmt.optional_text(9);
            } catch (const std::exception& e) {
                log::warn("skipping malformed project row", {{"error", e.what()}});
                continue;
            }
            auto uuid = parse_uuid_lenient(id);
            if (!uuid) continue;
            ProjectRow p;
            p.id = *uuid;
            p.name = std::move(name);
            p.description = std::move(description);
            p.working_dir = std::move(working_dir);
            p.created_at = parse_db_time_lenient(created_at).value_or(now);
            if (last_active) p.last_active = parse_db_time_lenient(*last_active);
            if (node_id) p.node_id = parse_uuid_lenient(*node_id);
            p.run_as_users = stmt.text_or(7, kDefaultRunAsUsers);
            std::optional<SystemTime> updated = updated_at ? parse_db_time_lenient(*updated_at) : std::nullopt;
            p.updated_at = updated.value_or(p.created_at);
            if (default_shell && !default_shell->empty()) p.default_shell = std::move(default_shell);
            out.push_back(std::move(p));
        }
        return out;
    });
    log::debug("loaded projects from database", {{"count", projects.size()}});
    return projects;
}

void db_delete_project(Database& db, const Uuid& project_id) {
    const std::string id = project_id.to_string();
    log::debug("deleting project and its sessions from database", {{"project_id", id}});
    db.with([&](Connection& c) {
        Transaction tx = with_context("failed to begin transaction", [&] { return Transaction(c); });
        with_context("failed to delete sessions for project",
                     [&] { c.cached("DELETE FROM sessions WHERE project_id = ?1").bind(1, id).run(); });
        with_context("failed to delete project", [&] { delete_marked_row(c, MarkedTable::projects, id); });
        with_context("failed to commit project cascade delete", [&] { tx.commit(); });
    });
}

std::vector<std::string> session_ids_for_project(Database& db, std::string_view project_id) {
    return db.with([&](Connection& c) {
        Statement stmt = with_context("failed to prepare session_ids_for_project query",
                                      [&] { return c.cached("SELECT id FROM sessions WHERE project_id = ?1"); });
        with_context("failed to query session_ids_for_project", [&] { stmt.bind(1, project_id); });
        std::vector<std::string> ids;
        while (step_or_end(stmt)) {
            if (stmt.type(0) == StorageClass::text) {
                try {
                    ids.push_back(stmt.text(0));
                } catch (const std::exception&) {
                }
            }
        }
        return ids;
    });
}

void ensure_project_roots_table(Database& db) {
    db.with([](Connection& c) {
        with_context("failed to create the project roots table", [&] {
            c.execute_batch(
                "CREATE TABLE IF NOT EXISTS project_roots (project_id TEXT PRIMARY KEY, working_dir TEXT NOT NULL, "
                "device INTEGER NOT NULL, inode INTEGER NOT NULL, owner INTEGER);");
            // A table an older daemon made has no owner column; its rows read as owner unknown.
            bool has_owner = false;
            Statement info = c.prepare("PRAGMA table_info(project_roots)");
            while (info.step())
                if (info.type(1) == StorageClass::text && info.text_or(1, "") == "owner") has_owner = true;
            info = Statement();
            if (!has_owner) c.execute_batch("ALTER TABLE project_roots ADD COLUMN owner INTEGER;");
        });
    });
}

void db_save_project_root(Database& db, const ProjectRootRow& root) {
    db.with([&](Connection& c) {
        with_context("failed to save a project's directory", [&] {
            c.cached(
                 "INSERT OR REPLACE INTO project_roots (project_id, working_dir, device, inode, owner) "
                 "VALUES (?1, ?2, ?3, ?4, ?5)")
                .bind(1, root.project_id.to_string())
                .bind(2, root.working_dir)
                .bind(3, static_cast<std::int64_t>(root.device))
                .bind(4, static_cast<std::int64_t>(root.inode))
                .bind(5, root.owner)
                .run();
        });
    });
}

void db_delete_project_root(Database& db, const Uuid& project_id) {
    db.with([&](Connection& c) {
        with_context("failed to delete a project's directory", [&] {
            c.cached("DELETE FROM project_roots WHERE project_id = ?1").bind(1, project_id.to_string()).run();
        });
    });
}

std::vector<ProjectRootRow> db_load_project_roots(Database& db) {
    return db.with([](Connection& c) {
        Statement stmt = c.cached("SELECT project_id, working_dir, device, inode, owner FROM project_roots");
        std::vector<ProjectRootRow> out;
        while (step_or_end(stmt)) {
            try {
                auto id = parse_uuid_lenient(stmt.text(0));
                if (!id) continue;
                std::optional<std::uint32_t> owner;
                if (auto uid = stmt.optional_int64(4); uid && *uid >= 0 && *uid <= UINT32_MAX)
                    owner = static_cast<std::uint32_t>(*uid);
                out.push_back(ProjectRootRow{*id, stmt.text(1), static_cast<std::uint64_t>(stmt.int64(2)),
                                             static_cast<std::uint64_t>(stmt.int64(3)), owner});
            } catch (const std::exception& e) {
                log::warn("skipping unreadable project directory row", {{"error", e.what()}});
            }
        }
        return out;
    });
}

}  // namespace velk::db
