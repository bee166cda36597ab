#pragma once
// Projects in the database: the wire record to and from its `projects` row.
#include <vector>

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

}  // namespace velk::projects
