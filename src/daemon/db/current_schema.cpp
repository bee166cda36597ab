#include "daemon/db/current_schema.hpp"

#include <string>

#include "daemon/db/database.hpp"
#include "util/error.hpp"

namespace velk::db {
namespace {

// What steps 1..44 leave on an empty file, columns in the order their ALTERs appended them; the
// steps seed no rows. A new step changes this batch too, and schema_test compares the two.
static_assert(kSchemaVersion == 45, "fold the new migration steps into the current schema");

constexpr const char* kCurrentSchema = R"sql(
CREATE TABLE sessions (
    id TEXT PRIMARY KEY,
    name TEXT,
    mode TEXT NOT NULL,
    working_dir TEXT NOT NULL,
    model TEXT,
    extra_args TEXT,
    created_at TEXT NOT NULL,
    last_active TEXT NOT NULL,
    adopted_pid INTEGER,
    project_id TEXT,
    kind TEXT,
    team_id TEXT,
    is_team_leader INTEGER NOT NULL DEFAULT 0,
    project_root TEXT,
    tags TEXT NOT NULL DEFAULT '[]',
    hidden INTEGER NOT NULL DEFAULT 0,
    provider TEXT NOT NULL DEFAULT 'claude',
    resume_id TEXT
);
CREATE TABLE session_output (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
    line TEXT NOT NULL,
    recorded_at TEXT NOT NULL
);
CREATE INDEX idx_session_output_sid ON session_output(session_id);
CREATE TABLE projects (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    working_dir TEXT NOT NULL,
    created_at TEXT NOT NULL,
    last_active TEXT,
    node_id TEXT,
    run_as_users TEXT NOT NULL DEFAULT '{}',
    updated_at TEXT,
    default_shell TEXT
);
CREATE UNIQUE INDEX idx_projects_unique_name_dir ON projects(name, working_dir);
CREATE TABLE teams (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    leader_session_id TEXT NOT NULL,
    worker_session_ids TEXT NOT NULL DEFAULT '[]',
    status TEXT NOT NULL DEFAULT 'active',
    created_at TEXT NOT NULL,
    last_active TEXT NOT NULL,
    project_id TEXT,
    worker_results TEXT NOT NULL DEFAULT '{}',
    final_result TEXT,
    leader_agent TEXT NOT NULL DEFAULT '{"kind":"claude"}',
    worker_agents TEXT NOT NULL DEFAULT '{}',
    headless INTEGER NOT NULL DEFAULT 0,
    root_dir TEXT,
    updated_at TEXT,
    permission_mode TEXT NOT NULL DEFAULT 'bypass',
    worker_roles TEXT NOT NULL DEFAULT '{}',
    leader_instructions TEXT,
    worker_instructions TEXT,
    worker_meta TEXT NOT NULL DEFAULT '{}',
    queued_assignments TEXT NOT NULL DEFAULT '[]'
);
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
    last_exit_code INTEGER,
    env TEXT,
    timeout_seconds INTEGER,
    max_retries INTEGER NOT NULL DEFAULT 0,
    retry_delay_seconds INTEGER NOT NULL DEFAULT 0,
    notify_on_success INTEGER NOT NULL DEFAULT 0,
    notify_on_failure INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE worktrees (
    path TEXT PRIMARY KEY,
    project_id TEXT NOT NULL,
    branch TEXT NOT NULL,
    base_sha TEXT NOT NULL,
    created_at TEXT NOT NULL,
    team_id TEXT
);
CREATE INDEX idx_worktrees_project ON worktrees(project_id);
CREATE TABLE team_outbox (
    team_id TEXT NOT NULL,
    session_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    from_session_id TEXT NOT NULL,
    payload TEXT NOT NULL,
    delivered_at TEXT NOT NULL,
    PRIMARY KEY (team_id, session_id, seq)
);
CREATE INDEX idx_team_outbox_session ON team_outbox(team_id, session_id, seq);
CREATE TABLE task_runs (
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
CREATE INDEX idx_task_runs_task ON task_runs(task_id, started_at DESC);
CREATE TABLE ssh_connections (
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
    updated_at TEXT NOT NULL,
    key_enc TEXT,
    credential_id TEXT
);
CREATE TABLE ssh_credentials (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    kind TEXT NOT NULL,
    secret_enc TEXT NOT NULL,
    passphrase_enc TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE notifications (
    id TEXT PRIMARY KEY,
    created_at_ms INTEGER NOT NULL,
    kind TEXT NOT NULL,
    session_id TEXT,
    node_id TEXT,
    title TEXT NOT NULL,
    body TEXT NOT NULL
);
CREATE INDEX idx_notifications_created_at ON notifications(created_at_ms);
CREATE TABLE agent_docs (
    id TEXT PRIMARY KEY,
    scope_kind TEXT NOT NULL,
    project_id TEXT,
    content TEXT NOT NULL,
    pointer_to TEXT NOT NULL,
    targets TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE agent_assets (
    id TEXT PRIMARY KEY,
    scope_kind TEXT NOT NULL,
    project_id TEXT,
    kind TEXT NOT NULL,
    rel_path TEXT NOT NULL,
    content TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);
CREATE TABLE team_messages (
    message_id TEXT PRIMARY KEY,
    team_id TEXT NOT NULL,
    from_session_id TEXT NOT NULL,
    to_session_id TEXT,
    payload TEXT NOT NULL,
    sent_at TEXT NOT NULL
);
CREATE INDEX idx_team_messages_team ON team_messages(team_id, sent_at);
CREATE TABLE chats (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    provider TEXT NOT NULL,
    model TEXT,
    workspace_dir TEXT NOT NULL,
    session_id TEXT,
    conversation_id TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    metadata_updated_at TEXT,
    conversation_updated_at TEXT,
    workspace_updated_at TEXT,
    workspace_kind TEXT NOT NULL DEFAULT 'dedicated',
    permission_mode TEXT,
    mcp_servers TEXT,
    attachments TEXT,
    attachments_updated_at TEXT,
    project_id TEXT
);
CREATE TABLE chat_transcript (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    line TEXT NOT NULL,
    recorded_at TEXT NOT NULL,
    entry_id TEXT
);
CREATE INDEX idx_chat_transcript_chat ON chat_transcript(chat_id, id);
CREATE INDEX idx_chats_updated ON chats(updated_at DESC);
CREATE UNIQUE INDEX idx_chat_transcript_entry ON chat_transcript(entry_id);
CREATE INDEX idx_chat_transcript_order ON chat_transcript(chat_id, recorded_at, entry_id);
CREATE TABLE chat_workspace_entries (
    chat_id TEXT NOT NULL REFERENCES chats(id) ON DELETE CASCADE,
    path TEXT NOT NULL,
    is_dir INTEGER NOT NULL,
    content BLOB NOT NULL,
    executable INTEGER NOT NULL,
    PRIMARY KEY (chat_id, path)
);
CREATE TABLE deleted_chats (
    chat_id TEXT PRIMARY KEY,
    removed_at TEXT NOT NULL
);
CREATE TABLE task_moves (
    operation_id TEXT PRIMARY KEY,
    task_id TEXT NOT NULL,
    role TEXT NOT NULL,
    phase TEXT NOT NULL,
    bundle_json TEXT NOT NULL,
    last_error TEXT,
    updated_at TEXT NOT NULL
);
CREATE INDEX idx_task_moves_task ON task_moves(task_id, updated_at DESC);
CREATE TABLE removal_marks (
    kind TEXT NOT NULL,
    id TEXT NOT NULL,
    removed_at TEXT NOT NULL,
    PRIMARY KEY (kind, id)
);
)sql";

}  // namespace

void create_current_schema(Connection& conn) {
    with_context("failed to create the current schema (v" + std::to_string(kSchemaVersion) + ")",
                 [&] { conn.execute_batch(kCurrentSchema); });
}

}  // namespace velk::db
