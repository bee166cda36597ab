// The layout of data.sqlite3 at version 44, reached fresh and from every older version.
#include <gtest/gtest.h>

#include "daemon/db/migrations.hpp"
#include "db_fixture.hpp"

namespace velk::db::test {
namespace {

// One line per table column, index and foreign key, in a stable order.
std::vector<std::string> dump_layout(Database& db) {
    return db.with([](Connection& c) {
        std::vector<std::string> out;
        std::vector<std::string> tables;
        {
            auto s = c.prepare(
                "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                "ORDER BY name");
            while (s.step()) tables.push_back(s.text(0));
        }
        for (const auto& t : tables) {
            auto cols = c.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)");
            cols.bind(1, t);
            while (cols.step()) {
                std::string line = t + "." + cols.text(0) + " " + cols.text(1);
                if (cols.int64(2)) line += " NOT NULL";
                if (auto d = cols.optional_text(3)) line += " DEFAULT " + *d;
                if (auto pk = cols.int64(4)) line += " PK" + std::to_string(pk);
                out.push_back(line);
            }
            auto fks = c.prepare(
                "SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?1)");
            fks.bind(1, t);
            while (fks.step()) {
                out.push_back("FK " + t + "." + fks.text(0) + " -> " + fks.text(1) + "(" +
                              fks.text(2) + ") ON DELETE " + fks.text(3));
            }
        }
        auto idx = c.prepare(
            "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' "
            "AND name NOT LIKE 'sqlite_autoindex%' ORDER BY name");
        while (idx.step()) {
            std::string name = idx.text(0);
            std::string line = "INDEX " + name + " ON " + idx.text(1) + " (";
            auto unique = c.prepare("SELECT \"unique\" FROM pragma_index_list(?1) WHERE name = ?2");
            unique.bind_all(idx.text(1), name);
            bool is_unique = unique.step() && unique.int64(0);
            auto info = c.prepare("SELECT name, \"desc\" FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno");
            info.bind(1, name);
            bool first = true;
            while (info.step()) {
                line += (first ? "" : ", ") + info.text(0) + (info.int64(1) ? " DESC" : "");
                first = false;
            }
            out.push_back(line + ")" + (is_unique ? " UNIQUE" : ""));
        }
        return out;
    });
}

const std::vector<std::string> kLayoutV44 = {
    "agent_assets.id TEXT PK1",
    "agent_assets.scope_kind TEXT NOT NULL",
    "agent_assets.project_id TEXT",
    "agent_assets.kind TEXT NOT NULL",
    "agent_assets.rel_path TEXT NOT NULL",
    "agent_assets.content TEXT NOT NULL",
    "agent_assets.created_at TEXT NOT NULL",
    "agent_assets.updated_at TEXT NOT NULL",
    "agent_docs.id TEXT PK1",
    "agent_docs.scope_kind TEXT NOT NULL",
    "agent_docs.project_id TEXT",
    "agent_docs.content TEXT NOT NULL",
    "agent_docs.pointer_to TEXT NOT NULL",
    "agent_docs.targets TEXT NOT NULL",
    "agent_docs.created_at TEXT NOT NULL",
    "agent_docs.updated_at TEXT NOT NULL",
    "chat_transcript.id INTEGER PK1",
    "chat_transcript.chat_id TEXT NOT NULL",
    "chat_transcript.line TEXT NOT NULL",
    "chat_transcript.recorded_at TEXT NOT NULL",
    "chat_transcript.entry_id TEXT",
    "FK chat_transcript.chat_id -> chats(id) ON DELETE CASCADE",
    "chat_workspace_entries.chat_id TEXT NOT NULL PK1",
    "chat_workspace_entries.path TEXT NOT NULL PK2",
    "chat_workspace_entries.is_dir INTEGER NOT NULL",
    "chat_workspace_entries.content BLOB NOT NULL",
    "chat_workspace_entries.executable INTEGER NOT NULL",
    "FK chat_workspace_entries.chat_id -> chats(id) ON DELETE CASCADE",
    "chats.id TEXT PK1",
    "chats.title TEXT NOT NULL",
    "chats.provider TEXT NOT NULL",
    "chats.model TEXT",
    "chats.workspace_dir TEXT NOT NULL",
    "chats.session_id TEXT",
    "chats.conversation_id TEXT",
    "chats.created_at TEXT NOT NULL",
    "chats.updated_at TEXT NOT NULL",
    "chats.metadata_updated_at TEXT",
    "chats.conversation_updated_at TEXT",
    "chats.workspace_updated_at TEXT",
    "chats.workspace_kind TEXT NOT NULL DEFAULT 'dedicated'",
    "chats.permission_mode TEXT",
    "chats.mcp_servers TEXT",
    "chats.attachments TEXT",
    "chats.attachments_updated_at TEXT",
    "chats.project_id TEXT",
    "deleted_chats.chat_id TEXT PK1",
    "deleted_chats.removed_at TEXT NOT NULL",
    "metadata.key TEXT PK1",
    "metadata.value TEXT NOT NULL",
    "notifications.id TEXT PK1",
    "notifications.created_at_ms INTEGER NOT NULL",
    "notifications.kind TEXT NOT NULL",
    "notifications.session_id TEXT",
    "notifications.node_id TEXT",
    "notifications.title TEXT NOT NULL",
    "notifications.body TEXT NOT NULL",
    "projects.id TEXT PK1",
    "projects.name TEXT NOT NULL",
    "projects.description TEXT",
    "projects.working_dir TEXT NOT NULL",
    "projects.created_at TEXT NOT NULL",
    "projects.last_active TEXT",
    "projects.node_id TEXT",
    "projects.run_as_users TEXT NOT NULL DEFAULT '{}'",
    "projects.updated_at TEXT",
    "projects.default_shell TEXT",
    "session_output.id INTEGER PK1",
    "session_output.session_id TEXT NOT NULL",
    "session_output.line TEXT NOT NULL",
    "session_output.recorded_at TEXT NOT NULL",
    "FK session_output.session_id -> sessions(id) ON DELETE CASCADE",
    "sessions.id TEXT PK1",
    "sessions.name TEXT",
    "sessions.mode TEXT NOT NULL",
    "sessions.working_dir TEXT NOT NULL",
    "sessions.model TEXT",
    "sessions.extra_args TEXT",
    "sessions.created_at TEXT NOT NULL",
    "sessions.last_active TEXT NOT NULL",
    "sessions.adopted_pid INTEGER",
    "sessions.project_id TEXT",
    "sessions.kind TEXT",
    "sessions.team_id TEXT",
    "sessions.is_team_leader INTEGER NOT NULL DEFAULT 0",
    "sessions.project_root TEXT",
    "sessions.tags TEXT NOT NULL DEFAULT '[]'",
    "sessions.hidden INTEGER NOT NULL DEFAULT 0",
    "sessions.provider TEXT NOT NULL DEFAULT 'claude'",
    "sessions.resume_id TEXT",
    "ssh_connections.id TEXT PK1",
    "ssh_connections.name TEXT NOT NULL",
    "ssh_connections.host TEXT NOT NULL",
    "ssh_connections.port INTEGER NOT NULL DEFAULT 22",
    "ssh_connections.username TEXT NOT NULL",
    "ssh_connections.remote_dir TEXT",
    "ssh_connections.auth_method TEXT NOT NULL",
    "ssh_connections.key_path TEXT",
    "ssh_connections.password_enc TEXT",
    "ssh_connections.passphrase_enc TEXT",
    "ssh_connections.extra_args TEXT NOT NULL DEFAULT '[]'",
    "ssh_connections.created_at TEXT NOT NULL",
    "ssh_connections.updated_at TEXT NOT NULL",
    "ssh_connections.key_enc TEXT",
    "ssh_connections.credential_id TEXT",
    "ssh_credentials.id TEXT PK1",
    "ssh_credentials.name TEXT NOT NULL",
    "ssh_credentials.kind TEXT NOT NULL",
    "ssh_credentials.secret_enc TEXT NOT NULL",
    "ssh_credentials.passphrase_enc TEXT",
    "ssh_credentials.created_at TEXT NOT NULL",
    "ssh_credentials.updated_at TEXT NOT NULL",
    "task_moves.operation_id TEXT PK1",
    "task_moves.task_id TEXT NOT NULL",
    "task_moves.role TEXT NOT NULL",
    "task_moves.phase TEXT NOT NULL",
    "task_moves.bundle_json TEXT NOT NULL",
    "task_moves.last_error TEXT",
    "task_moves.updated_at TEXT NOT NULL",
    "task_runs.id TEXT PK1",
    "task_runs.task_id TEXT NOT NULL",
    "task_runs.session_id TEXT",
    "task_runs.attempt INTEGER NOT NULL DEFAULT 1",
    "task_runs.status TEXT NOT NULL",
    "task_runs.started_at TEXT NOT NULL",
    "task_runs.finished_at TEXT",
    "task_runs.exit_code INTEGER",
    "task_runs.output TEXT",
    "FK task_runs.task_id -> tasks(id) ON DELETE CASCADE",
    "tasks.id TEXT PK1",
    "tasks.project_id TEXT",
    "tasks.name TEXT",
    "tasks.executor TEXT NOT NULL",
    "tasks.working_dir TEXT NOT NULL",
    "tasks.schedule TEXT NOT NULL",
    "tasks.status TEXT NOT NULL",
    "tasks.created_at TEXT NOT NULL",
    "tasks.last_run_at TEXT",
    "tasks.next_run_at TEXT",
    "tasks.session_id TEXT",
    "tasks.last_exit_code INTEGER",
    "tasks.env TEXT",
    "tasks.timeout_seconds INTEGER",
    "tasks.max_retries INTEGER NOT NULL DEFAULT 0",
    "tasks.retry_delay_seconds INTEGER NOT NULL DEFAULT 0",
    "tasks.notify_on_success INTEGER NOT NULL DEFAULT 0",
    "tasks.notify_on_failure INTEGER NOT NULL DEFAULT 0",
    "FK tasks.project_id -> projects(id) ON DELETE SET NULL",
    "team_messages.message_id TEXT PK1",
    "team_messages.team_id TEXT NOT NULL",
    "team_messages.from_session_id TEXT NOT NULL",
    "team_messages.to_session_id TEXT",
    "team_messages.payload TEXT NOT NULL",
    "team_messages.sent_at TEXT NOT NULL",
    "team_outbox.team_id TEXT NOT NULL PK1",
    "team_outbox.session_id TEXT NOT NULL PK2",
    "team_outbox.seq INTEGER NOT NULL PK3",
    "team_outbox.from_session_id TEXT NOT NULL",
    "team_outbox.payload TEXT NOT NULL",
    "team_outbox.delivered_at TEXT NOT NULL",
    "teams.id TEXT PK1",
    "teams.name TEXT NOT NULL",
    "teams.leader_session_id TEXT NOT NULL",
    "teams.worker_session_ids TEXT NOT NULL DEFAULT '[]'",
    "teams.status TEXT NOT NULL DEFAULT 'active'",
    "teams.created_at TEXT NOT NULL",
    "teams.last_active TEXT NOT NULL",
    "teams.project_id TEXT",
    "teams.worker_results TEXT NOT NULL DEFAULT '{}'",
    "teams.final_result TEXT",
    "teams.leader_agent TEXT NOT NULL DEFAULT '{\"kind\":\"claude\"}'",
    "teams.worker_agents TEXT NOT NULL DEFAULT '{}'",
    "teams.headless INTEGER NOT NULL DEFAULT 0",
    "teams.root_dir TEXT",
    "teams.updated_at TEXT",
    "teams.permission_mode TEXT NOT NULL DEFAULT 'bypass'",
    "teams.worker_roles TEXT NOT NULL DEFAULT '{}'",
    "teams.leader_instructions TEXT",
    "teams.worker_instructions TEXT",
    "teams.worker_meta TEXT NOT NULL DEFAULT '{}'",
    "teams.queued_assignments TEXT NOT NULL DEFAULT '[]'",
    "worktrees.path TEXT PK1",
    "worktrees.project_id TEXT NOT NULL",
    "worktrees.branch TEXT NOT NULL",
    "worktrees.base_sha TEXT NOT NULL",
    "worktrees.created_at TEXT NOT NULL",
    "worktrees.team_id TEXT",
    "INDEX idx_chat_transcript_chat ON chat_transcript (chat_id, id)",
    "INDEX idx_chat_transcript_entry ON chat_transcript (entry_id) UNIQUE",
    "INDEX idx_chat_transcript_order ON chat_transcript (chat_id, recorded_at, entry_id)",
    "INDEX idx_chats_updated ON chats (updated_at DESC)",
    "INDEX idx_notifications_created_at ON notifications (created_at_ms)",
    "INDEX idx_projects_unique_name_dir ON projects (name, working_dir) UNIQUE",
    "INDEX idx_session_output_sid ON session_output (session_id)",
    "INDEX idx_task_moves_task ON task_moves (task_id, updated_at DESC)",
    "INDEX idx_task_runs_task ON task_runs (task_id, started_at DESC)",
    "INDEX idx_team_messages_team ON team_messages (team_id, sent_at)",
    "INDEX idx_team_outbox_session ON team_outbox (team_id, session_id, seq)",
    "INDEX idx_worktrees_project ON worktrees (project_id)",
};

class SchemaTest : public DbTest {};

TEST_F(SchemaTest, FreshDatabaseHasExactlyTheLayoutOfVersion44) {
    EXPECT_EQ(dump_layout(db()), kLayoutV44);
    EXPECT_EQ(column("SELECT name FROM sqlite_temp_master"), std::vector<std::string>{});
}

// The full CREATE texts must match too: a database upgraded from any version is the same file
// format as a fresh one.
std::vector<std::string> master_sql(Database& db) {
    return db.with([](Connection& c) {
        auto s = c.prepare("SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
        std::vector<std::string> out;
        while (s.step()) out.push_back(s.text(0));
        return out;
    });
}

TEST_F(SchemaTest, EveryOlderVersionUpgradesToTheSameLayout) {
    auto fresh = master_sql(db());
    for (std::uint32_t version : migration_steps()) {
        if (version == kSchemaVersion) continue;
        SCOPED_TRACE("from v" + std::to_string(version));
        velk::test::TempDir dir;
        auto path = dir.path() / "data.sqlite3";
        make_fixture(path, version);
        auto db = Database::open(path);
        EXPECT_EQ(master_sql(*db), fresh);
        EXPECT_EQ(dump_layout(*db), kLayoutV44);
    }
}

TEST_F(SchemaTest, ForeignKeysCascadeAndSetNull) {
    exec(R"sql(
INSERT INTO sessions (id, mode, working_dir, created_at, last_active) VALUES ('s1', 'Pty', '/', 't', 't');
INSERT INTO session_output (session_id, line, recorded_at) VALUES ('s1', 'a', 't'), ('s1', 'b', 't');
INSERT INTO projects (id, name, working_dir, created_at) VALUES ('p1', 'n', '/w', 't');
INSERT INTO tasks (id, project_id, executor, working_dir, schedule, status, created_at)
    VALUES ('t1', 'p1', '{}', '/', '{}', 'Pending', 't');
INSERT INTO task_runs (id, task_id, status, started_at) VALUES ('r1', 't1', 'Running', 't');
INSERT INTO chats (id, title, provider, workspace_dir, created_at, updated_at) VALUES ('c1', 't', 'claude', '/', 't', 't');
INSERT INTO chat_transcript (chat_id, line, recorded_at) VALUES ('c1', 'x', 't');
INSERT INTO chat_workspace_entries (chat_id, path, is_dir, content, executable) VALUES ('c1', 'a', 0, x'', 0);
INSERT INTO deleted_chats (chat_id, removed_at) VALUES ('c1', 't');
)sql");
    exec("INSERT OR REPLACE INTO sessions (id, mode, working_dir, created_at, last_active) VALUES ('s1', 'Pty', '/', 't', 't')");
    EXPECT_EQ(count("session_output"), 0);
    exec("DELETE FROM projects WHERE id = 'p1'");
    EXPECT_EQ(scalar("SELECT project_id FROM tasks"), "NULL");
    exec("DELETE FROM tasks");
    EXPECT_EQ(count("task_runs"), 0);
    exec("DELETE FROM chats");
    EXPECT_EQ(count("chat_transcript"), 0);
    EXPECT_EQ(count("chat_workspace_entries"), 0);
    EXPECT_EQ(count("deleted_chats"), 1);
}

TEST_F(SchemaTest, ProjectNameAndDirectoryAreUniqueAndTranscriptEntryIdsMayRepeatNull) {
    exec("INSERT INTO projects (id, name, working_dir, created_at) VALUES ('p1', 'n', '/w', 't')");
    EXPECT_THROW(exec("INSERT INTO projects (id, name, working_dir, created_at) VALUES ('p2', 'n', '/w', 't')"),
                 Error);
    exec(R"sql(
INSERT INTO chats (id, title, provider, workspace_dir, created_at, updated_at) VALUES ('c1', 't', 'claude', '/', 't', 't');
INSERT INTO chat_transcript (chat_id, line, recorded_at) VALUES ('c1', 'x', 't'), ('c1', 'y', 't');
INSERT INTO chat_transcript (chat_id, line, recorded_at, entry_id) VALUES ('c1', 'z', 't', 'e1');
)sql");
    EXPECT_THROW(exec("INSERT INTO chat_transcript (chat_id, line, recorded_at, entry_id) VALUES ('c1', 'w', 't', 'e1')"),
                 Error);
}

}  // namespace
}  // namespace velk::db::test
