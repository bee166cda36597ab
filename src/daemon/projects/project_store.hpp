#pragma once
// Projects in the database: the wire record to and from its `projects` row.
#include <memory>
#include <vector>

#include "daemon/core/project_roots.hpp"
#include "util/uuid.hpp"
#include "wire/project.hpp"

namespace velk::db {
class Database;
}

namespace velk::projects {

// Upserts the whole record. Throws velk::Error.
void save_project(db::Database& db, const wire::Project& project);
// Saves all of them in one transaction (none when one fails).
void save_projects(db::Database& db, const std::vector<wire::Project>& projects);
// Every readable project row.
std::vector<wire::Project> load_projects(db::Database& db);

// The folders projects were made with and their owners, kept in the database (its table made or
// given its owner column where missing); a write that fails is logged, and the project's folder
// is then learnt again at the next start.
std::shared_ptr<ProjectRootKeeper> database_root_keeper(std::shared_ptr<db::Database> db);
std::vector<KnownProjectRoot> load_project_roots(db::Database& db);

}  // namespace velk::projects
