/*
 * Keeps the ordered list of schema steps and runs one of them on request. A step is either fixed
 * SQL looked up in a table or one of three functions in migration_data, which run_migration tries
 * first. Steps build on the tables and columns left by earlier ones, so a caller has to follow the
 * order of migration_steps(). Storing the version reached and wrapping steps in a transaction are
 * not done here.
 */
#include "daemon/db/migrations.hpp"

#include <array>
#include <string>

#include "daemon/db/migration_data.hpp"
#include "util/error.hpp"

namespace velk::db {
namespace {

// Ascending, with gaps: 15, 16, 18 and 21 have no step, so a version is not an index into this
// array. A new step needs its number here, a larger array size, an SQL entry or a switch case, and
// a matching kSchemaVersion. If the size is raised without adding a number, the array ends in a 0,
// which run_migration rejects.
constexpr std::array<std::uint32_t, 41> kSteps = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                                  17, 19, 20, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32,
                                                  33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45};

// IF NOT EXISTS leaves a table that is already there untouched, even if its columns differ. Where
// foreign keys are enforced, deleting a session deletes its output, while deleting a project keeps
// its tasks and sets their project_id to NULL. The teams columns that hold session and project ids
// have no such link.
constexpr const char* kV1 = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY,
    name TEXT,
    mode TEXT NOT NULL,
    working_dir TEXT NOT NULL,
    model TEXT,
    extra_args TEXT,
    created_at TEXT NOT NULL,
    last_active TEXT NOT NULL,
    adopted_pid INTEGER
);
CREATE TABLE IF NOT EXISTS session_output (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    line TEXT NOT NULL,
    recorded_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_session_output_sid ON session_output(session_id);
CREATE TABLE IF NOT EXISTS projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    working_dir TEXT NOT NULL,
    created_at TEXT NOT NULL,
    last_active TEXT
);
CREATE TABLE IF NOT EXISTS teams (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    leader_session_id TEXT NOT NULL,
    worker_session_ids TEXT NOT NULL DEFAULT '[]',
    status TEXT NOT NULL DEFAULT 'active',
    created_at TEXT NOT NULL,
    last_active TEXT NOT NULL,
    project_id TEXT
);
CREATE TABLE IF NOT EXISTS tasks (
    id TEXT PRIMARY KEY,
    project_id TEXT REFERENCES projects(id) ON DELETE SET NULL,
    name TEXT,
    prompt TEXT NOT NULL,
    working_dir TEXT NOT NULL,
    model TEXT,
    extra_args TEXT,
    schedule TEXT NOT NULL,
    status TEXT NOT NULL,
    created_at TEXT NOT NULL,
    last_run_at TEXT,
    next_run_at TEXT,
    session_id TEXT,
    last_exit_code INTEGER
);
)sql";

// SQLite has no IF NOT EXISTS for ADD COLUMN, so this and the later steps that add columns fail
// with a duplicate column if run again. There is no foreign key here, so deleting a project leaves
// its id in the sessions; the merge in step 7 therefore moves them itself.
constexpr const char* kV2 = "ALTER TABLE sessions ADD COLUMN project_id TEXT;";

// SQLite accepts a new NOT NULL column only with a non-NULL default, which existing rows then
// take. Here old teams get an empty JSON object and a NULL final_result.
constexpr const char* kV3 = R"sql(
ALTER TABLE teams ADD COLUMN worker_results TEXT NOT NULL DEFAULT '{}';
ALTER TABLE teams ADD COLUMN final_result TEXT;
)sql";

constexpr const char* kV4 = "ALTER TABLE projects ADD COLUMN node_id TEXT;";

// Sessions from before this step have a NULL kind and team and count as non-leaders.
constexpr const char* kV5 = R"sql(
ALTER TABLE sessions ADD COLUMN kind TEXT;
ALTER TABLE sessions ADD COLUMN team_id TEXT;
ALTER TABLE sessions ADD COLUMN is_team_leader INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sessions ADD COLUMN project_root TEXT;
)sql";

constexpr const char* kV6 = "ALTER TABLE sessions ADD COLUMN tags TEXT NOT NULL DEFAULT '[]';";

// Keeps the most recently active project of each (name, working_dir) group, moves the sessions
// of the others to it and deletes the others.
#define VELK_PROJECT_DEDUP(MAP)                                                             \
    "CREATE TEMP TABLE " MAP                                                                \
    " AS "                                                                                  \
    "SELECT p.id AS dup_id, "                                                               \
    "(SELECT k.id FROM projects k WHERE k.name = p.name AND k.working_dir = p.working_dir " \
    "ORDER BY COALESCE(k.last_active, k.created_at) DESC LIMIT 1) AS kept_id "              \
    "FROM projects p "                                                                      \
    "WHERE p.id <> (SELECT k.id FROM projects k WHERE k.name = p.name "                     \
    "AND k.working_dir = p.working_dir "                                                    \
    "ORDER BY COALESCE(k.last_active, k.created_at) DESC LIMIT 1);\n"                       \
    "UPDATE sessions SET project_id = (SELECT m.kept_id FROM " MAP                          \
    " m "                                                                                   \
    "WHERE m.dup_id = sessions.project_id) "                                                \
    "WHERE project_id IN (SELECT dup_id FROM " MAP                                          \
    ");\n"                                                                                  \
    "DELETE FROM projects WHERE id IN (SELECT dup_id FROM " MAP                             \
    ");\n"                                                                                  \
    "DROP TABLE " MAP                                                                       \
    ";\n"                                                                                   \
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_projects_unique_name_dir "                       \
    "ON projects(name, working_dir);\n"

// Example: A and B share name and directory; A was last active on day 2, B was never active but
// was created on day 5. COALESCE ranks B by its creation, so the map holds A -> B, A's sessions
// move to B and A is deleted. The map is stored before anything changes, so the later statements
// all use the same choice. The unique index comes last because it cannot be created while
// duplicates exist.
constexpr const char* kV7 = VELK_PROJECT_DEDUP("_project_dedup_map");
// Removes an index by another name, if there is one, then merges again. After step 7 its unique
// index has kept duplicates out, so the map is empty and the final CREATE INDEX does nothing. The
// map has its own name and is dropped at the end, as in step 7.
constexpr const char* kV8 =
    "DROP INDEX IF EXISTS idx_projects_unique_name_dir_node;\n" VELK_PROJECT_DEDUP("_project_dedup_map_v8");
#undef VELK_PROJECT_DEDUP

constexpr const char* kV9 = "ALTER TABLE projects ADD COLUMN run_as_users TEXT NOT NULL DEFAULT '{}';";

// Drops all stored tasks; nothing is copied over. The required executor column takes the place of
// prompt, model and extra_args, and having no default it must be given on every insert. The
// columns of steps 23 and 26 are added to this new table, so they must come later.
constexpr const char* kV11 = R"sql(
DROP TABLE IF EXISTS tasks;
CREATE TABLE tasks (
    id TEXT PRIMARY KEY,
    project_id TEXT REFERENCES projects(id) ON DELETE SET NULL,
    name TEXT,
    executor TEXT NOT NULL,
    working_dir TEXT NOT NULL,
    schedule TEXT NOT NULL,
    status TEXT NOT NULL,
    created_at TEXT NOT NULL,
    last_run_at TEXT,
    next_run_at TEXT,
    session_id TEXT,
    last_exit_code INTEGER
);
)sql";

// Existing teams get a leader of kind "claude" and no entries for their workers.
constexpr const char* kV12 = R"sql(
ALTER TABLE teams ADD COLUMN leader_agent TEXT NOT NULL DEFAULT '{"kind":"claude"}';
ALTER TABLE teams ADD COLUMN worker_agents TEXT NOT NULL DEFAULT '{}';
)sql";

// The path is the key, so a directory has at most one row. project_id is a plain column: deleting
// a project does not remove its worktree rows.
constexpr const char* kV13 = R"sql(
CREATE TABLE IF NOT EXISTS worktrees (
    path TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    branch TEXT NOT NULL,
    base_sha TEXT NOT NULL,
    created_at TEXT NOT NULL,
    team_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_worktrees_project ON worktrees(project_id);
)sql";

// The key lets the same seq occur once for each session of a team: seq 1 may exist for two
// sessions, but a second seq 1 for the same one is refused.
constexpr const char* kV14 = R"sql(
CREATE TABLE IF NOT EXISTS team_outbox (
    team_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    from_session_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    delivered_at TEXT NOT NULL,
    PRIMARY KEY (team_id, session_id, seq)
);
CREATE INDEX IF NOT EXISTS idx_team_outbox_session ON team_outbox(team_id, session_id, seq);
)sql";

constexpr const char* kV17 = R"sql(
ALTER TABLE teams ADD COLUMN headless INTEGER NOT NULL DEFAULT 0;
ALTER TABLE teams ADD COLUMN root_dir TEXT;
)sql";

// Existing sessions become visible ones of the provider 'claude'.
constexpr const char* kV19 = R"sql(
ALTER TABLE sessions ADD COLUMN hidden INTEGER NOT NULL DEFAULT 0;
ALTER TABLE sessions ADD COLUMN provider TEXT NOT NULL DEFAULT 'claude';
)sql";

// Step 40 drops this table again, so it exists only between the two versions.
constexpr const char* kV20 = R"sql(
CREATE TABLE IF NOT EXISTS notes_agent_chat (
    vault_dir TEXT PRIMARY KEY,
    data TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);
)sql";

// ADD COLUMN cannot take its default from another column, so the column starts as NULL and the
// updates copy created_at. It stays nullable: later inserts must set it themselves.
constexpr const char* kV22 = R"sql(
ALTER TABLE projects ADD COLUMN updated_at TEXT;
ALTER TABLE teams ADD COLUMN updated_at TEXT;
UPDATE projects SET updated_at = created_at WHERE updated_at IS NULL;
UPDATE teams SET updated_at = created_at WHERE updated_at IS NULL;
)sql";

// Existing tasks get no retries and a NULL timeout. Runs are deleted with their task where foreign
// keys are enforced, and the index yields one task's runs newest first without a sort.
constexpr const char* kV23 = R"sql(
ALTER TABLE tasks ADD COLUMN env TEXT;
ALTER TABLE tasks ADD COLUMN timeout_seconds INTEGER;
ALTER TABLE tasks ADD COLUMN max_retries INTEGER NOT NULL DEFAULT 0;
ALTER TABLE tasks ADD COLUMN retry_delay_seconds INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS task_runs (
    id TEXT PRIMARY KEY,
    task_id TEXT NOT NULL REFERENCES tasks(id) ON DELETE CASCADE,
    session_id TEXT,
    attempt INTEGER NOT NULL DEFAULT 1,
    status TEXT NOT NULL,
    started_at TEXT NOT NULL,
    finished_at TEXT,
    exit_code INTEGER,
    output TEXT
);
CREATE INDEX IF NOT EXISTS idx_task_runs_task ON task_runs(task_id, started_at DESC);
)sql";

constexpr const char* kV24 = R"sql(
CREATE TABLE IF NOT EXISTS ssh_connections (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    host TEXT NOT NULL,
    port INTEGER NOT NULL DEFAULT 22,
    username TEXT NOT NULL,
    remote_dir TEXT,
    auth_method TEXT NOT NULL,
    key_path TEXT,
    password_enc TEXT,
    passphrase_enc TEXT,
    extra_args TEXT NOT NULL DEFAULT '[]',
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
)sql";

constexpr const char* kV25 = "ALTER TABLE ssh_connections ADD COLUMN key_enc TEXT;";

constexpr const char* kV26 = R"sql(
ALTER TABLE tasks ADD COLUMN notify_on_success INTEGER NOT NULL DEFAULT 0;
ALTER TABLE tasks ADD COLUMN notify_on_failure INTEGER NOT NULL DEFAULT 0;
)sql";

// credential_id is not a foreign key, so deleting a credential leaves its id in the connections
// that used it.
constexpr const char* kV27 = R"sql(
CREATE TABLE IF NOT EXISTS ssh_credentials (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    kind TEXT NOT NULL,
    secret_enc TEXT NOT NULL,
    passphrase_enc TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
ALTER TABLE ssh_connections ADD COLUMN credential_id TEXT;
)sql";

// The time is an integer here, not text as in the created_at columns, so the two cannot be
// compared directly.
constexpr const char* kV28 = R"sql(
CREATE TABLE IF NOT EXISTS notifications (
    id TEXT PRIMARY KEY,
    created_at_ms INTEGER NOT NULL,
    kind TEXT NOT NULL,
    session_id TEXT,
    node_id TEXT,
    title TEXT NOT NULL,
    body TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_notifications_created_at ON notifications(created_at_ms);
)sql";

// Teams that exist when this step runs are given 'bypass', as are later inserts that name no mode.
constexpr const char* kV29 = "ALTER TABLE teams ADD COLUMN permission_mode TEXT NOT NULL DEFAULT 'bypass';";

// targets holds a JSON array of objects; step 36 rejects anything else and moves content and
// pointer_to into it.
constexpr const char* kV30 = R"sql(
CREATE TABLE IF NOT EXISTS agent_docs (
    id TEXT PRIMARY KEY,
    scope_kind TEXT NOT NULL,
    project_id TEXT,
    content TEXT NOT NULL,
    pointer_to TEXT NOT NULL,
    targets TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
)sql";

// Only the id is unique: the table itself accepts two assets with the same scope, kind and
// rel_path.
constexpr const char* kV31 = R"sql(
CREATE TABLE IF NOT EXISTS agent_assets (
    id TEXT PRIMARY KEY,
    scope_kind TEXT NOT NULL,
    project_id TEXT,
    kind TEXT NOT NULL,
    rel_path TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
)sql";

constexpr const char* kV32 = R"sql(
ALTER TABLE teams ADD COLUMN worker_roles TEXT NOT NULL DEFAULT '{}';
ALTER TABLE teams ADD COLUMN leader_instructions TEXT;
ALTER TABLE teams ADD COLUMN worker_instructions TEXT;
)sql";

// A message stored again under the same message_id is refused. to_session_id may be NULL,
// from_session_id may not.
constexpr const char* kV33 = R"sql(
CREATE TABLE IF NOT EXISTS team_messages (
    message_id TEXT PRIMARY KEY,
    team_id TEXT NOT NULL,
    from_session_id TEXT NOT NULL,
    to_session_id TEXT,
    payload TEXT NOT NULL,
    sent_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_team_messages_team ON team_messages(team_id, sent_at);
)sql";

constexpr const char* kV34 = R"sql(
ALTER TABLE teams ADD COLUMN worker_meta TEXT NOT NULL DEFAULT '{}';
ALTER TABLE teams ADD COLUMN queued_assignments TEXT NOT NULL DEFAULT '[]';
)sql";

constexpr const char* kV35 = "ALTER TABLE projects ADD COLUMN default_shell TEXT;";

constexpr const char* kV37 = "ALTER TABLE sessions ADD COLUMN resume_id TEXT;";

// AUTOINCREMENT never hands out a deleted line's id again, so ids grow in insertion order and the
// (chat_id, id) index reads a chat's lines in that order. Step 39 relies on both tables.
constexpr const char* kV38 = R"sql(
CREATE TABLE IF NOT EXISTS chats (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    provider TEXT NOT NULL,
    model TEXT,
    workspace_dir TEXT NOT NULL,
    session_id TEXT,
    conversation_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS chat_transcript (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    line TEXT NOT NULL,
    recorded_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_chat_transcript_chat ON chat_transcript(chat_id, id);
CREATE INDEX IF NOT EXISTS idx_chats_updated ON chats(updated_at DESC);
)sql";

// Existing chats become 'dedicated'. The rows of the table from step 20 are discarded, not moved
// into chats.
constexpr const char* kV40 = R"sql(
ALTER TABLE chats ADD COLUMN workspace_kind TEXT NOT NULL DEFAULT 'dedicated';
DROP TABLE IF EXISTS notes_agent_chat;
)sql";

constexpr const char* kV41 = R"sql(
ALTER TABLE chats ADD COLUMN permission_mode TEXT;
ALTER TABLE chats ADD COLUMN mcp_servers TEXT;
)sql";

// Existing chats keep NULL in both columns; unlike the times added in step 39, this one is not
// filled from updated_at.
constexpr const char* kV42 = R"sql(
ALTER TABLE chats ADD COLUMN attachments TEXT;
ALTER TABLE chats ADD COLUMN attachments_updated_at TEXT;
)sql";

constexpr const char* kV43 = "ALTER TABLE chats ADD COLUMN project_id TEXT;";

// task_id does not reference tasks, so a row can outlive the task it names. A task may have
// several operations, and the index finds its latest first.
constexpr const char* kV44 = R"sql(
CREATE TABLE IF NOT EXISTS task_moves (
    operation_id TEXT PRIMARY KEY,
    task_id TEXT NOT NULL,
    role TEXT NOT NULL,
    phase TEXT NOT NULL,
    bundle_json TEXT NOT NULL,
    last_error TEXT,
    updated_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_task_moves_task ON task_moves(task_id, updated_at DESC);
)sql";

// One mark per kind and id; the same id may be marked under two kinds. Nothing links a mark to the
// removed row, so it remains after that row is gone.
constexpr const char* kV45 = R"sql(
CREATE TABLE IF NOT EXISTS removal_marks (
    kind TEXT NOT NULL,
    id TEXT NOT NULL,
    removed_at TEXT NOT NULL,
    PRIMARY KEY (kind, id)
);
)sql";

// Both pointers refer to string literals, which live as long as the program; nothing is owned.
struct SqlStep {
    std::uint32_t step;
    const char* sql;
    const char* context;  // nullptr: "failed to run migration v<step>"
};

// Steps 10, 36 and 39 are absent because run_migration sends them to functions. Entries are found
// by number, so their order here does not decide the order of execution; kSteps does. No
// compile-time check ties the two lists together: a number listed only in kSteps throws when it is
// run.
constexpr SqlStep kSqlSteps[] = {
    {1, kV1, nullptr},
    {2, kV2, nullptr},
    {3, kV3, nullptr},
    {4, kV4, nullptr},
    {5, kV5, nullptr},
    {6, kV6, nullptr},
    {7, kV7, nullptr},
    {8, kV8, nullptr},
    {9, kV9, nullptr},
    {11, kV11, nullptr},
    {12, kV12, nullptr},
    {13, kV13, nullptr},
    {14, kV14, nullptr},
    {17, kV17, nullptr},
    {19, kV19, nullptr},
    {20, kV20, nullptr},
    {22, kV22, nullptr},
    {23, kV23, nullptr},
    {24, kV24, nullptr},
    {25, kV25, nullptr},
    {26, kV26, nullptr},
    {27, kV27, nullptr},
    {28, kV28, nullptr},
    {29, kV29, nullptr},
    {30, kV30, nullptr},
    {31, kV31, nullptr},
    {32, kV32, nullptr},
    {33, kV33, nullptr},
    {34, kV34, nullptr},
    {35, kV35, nullptr},
    {37, kV37, nullptr},
    {38, kV38, nullptr},
    {40, kV40, "failed to add chat workspace kinds"},
    {41, kV41, "failed to add per-chat agent settings"},
    {42, kV42, "failed to add chat context attachments"},
    {43, kV43, "failed to add chat project association"},
    {44, kV44, "failed to add durable task move journal"},
    {45, kV45, "failed to add removal marks"},
};

}  // namespace

// The span views a static array, so it stays valid for the whole program.
std::span<const std::uint32_t> migration_steps() { return kSteps; }

// Runs exactly one step, without checking that the earlier ones were done. Step 7 passes the
// switch, matches kV7 and, having no context of its own, fails as "failed to run migration v7";
// step 40 fails as "failed to add chat workspace kinds". Step 15 matches nothing and throws "no
// migration step v15".
void run_migration(Connection& conn, std::uint32_t step) {
    switch (step) {
        // These functions add their own error context, so none is wrapped around them here.
        case 10: return migrate_drop_session_status(conn);
        case 36: return migrate_agent_doc_targets(conn);
        case 39: return migrate_replicated_chat_storage(conn);
        default: break;
    }
    for (const auto& s : kSqlSteps) {
        if (s.step != step) continue;
        std::string context = s.context ? s.context : "failed to run migration v" + std::to_string(step);
        with_context(std::move(context), [&] { conn.execute_batch(s.sql); });
        return;
    }
    // Reached only for a number in neither the switch nor the table; throwing keeps a caller from
    // taking the step as done.
    throw Error("no migration step v" + std::to_string(step));
}

}  // namespace velk::db
