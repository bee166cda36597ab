#pragma once
// The project store: table `projects`, the project-wide delete of sessions, and table
// `project_roots`, the folder each project was made with on this node and who owned it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/db/database.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace velk::db {

// One row of `projects`.
struct ProjectRow {
    Uuid id;
    std::string name;
    std::optional<std::string> description;
    std::string working_dir;
    SystemTime created_at;
    std::optional<SystemTime> last_active;
    std::optional<Uuid> node_id;
    // JSON object of strings (user name → value). Loaded as stored; an unreadable column gives "{}".
    std::string run_as_users{"{}"};
    SystemTime updated_at;
    std::optional<std::string> default_shell;  // never the empty text when loaded
};

// Inserts the project or overwrites every column of the row with the same id. A different id with
// the same name and working directory fails ("failed to save project").
void db_save_project(Database& db, const ProjectRow& project);
// The same for many, in one transaction: all are saved or none.
void db_save_projects(Database& db, const std::vector<ProjectRow>& projects);
// Every readable project; rows with an unreadable column are skipped with a warning, rows whose id
// is not a UUID silently.
std::vector<ProjectRow> db_load_projects(Database& db);
// Deletes the project and its sessions (with their output) in one transaction.
void db_delete_project(Database& db, const Uuid& project_id);
// Ids of the sessions stored for the project, as stored.
std::vector<std::string> session_ids_for_project(Database& db, std::string_view project_id);

// One row of `project_roots`: the folder `working_dir` named when it was learnt, and who owned it
// (none in a row an older daemon wrote, which kept only the device and inode).
struct ProjectRootRow {
    Uuid project_id;
    std::string working_dir;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::optional<std::uint32_t> owner;
};

// Creates `project_roots` where a database made before it lacks it, and its owner column where an
// older daemon's table lacks that. A table of its own, outside the numbered steps: the project
// rows and the schema version stay as other daemons read them.
void ensure_project_roots_table(Database& db);
void db_save_project_root(Database& db, const ProjectRootRow& root);
void db_delete_project_root(Database& db, const Uuid& project_id);
std::vector<ProjectRootRow> db_load_project_roots(Database& db);

}  // namespace velk::db
