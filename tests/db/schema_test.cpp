// The layout of data.sqlite3 at version 45: created from the current schema, replayed step by
// step, and reached from every older version.
#include <gtest/gtest.h>

#include "daemon/db/migrations.hpp"
#include "db_fixture.hpp"
#include "schema_layout.hpp"

namespace velk::db::test {
namespace {

// One line per table column, index and foreign key, in a stable order.
std::vector<std::string> dump_layout(Database& db) {
    // All queries run in one callback on one connection, and only plain strings leave it, so no
    // prepared statement outlives the access that made it.
    return db.with([](Connection& c) {
        std::vector<std::string> out;
        // The names are read out in full before the per-table queries start. Ordering by name
        // compares bytes, and an underscore sorts before a letter, which is why
        // chat_workspace_entries comes before chats in the expected list.
        std::vector<std::string> tables;
        {
            auto s = c.prepare(
                "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                "ORDER BY name");
            while (s.step()) tables.push_back(s.text(0));
        }
        // Each table gives its column lines first and its foreign keys right after them, while the
        // indexes follow once all tables are done. The expected list has to keep this same
        // grouping.
        for (const auto& t : tables) {
            auto cols = c.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)");
            cols.bind(1, t);
            while (cols.step()) {
                std::string line = t + "." + cols.text(0) + " " + cols.text(1);
                // SQLite does not make a TEXT PRIMARY KEY of an ordinary table NOT NULL by itself,
                // so a key column may well show PK1 without NOT NULL, as agent_docs.id does.
                if (cols.int64(2)) line += " NOT NULL";
                // The default is NULL when none was declared, otherwise the SQL text of the
                // expression. Quotes therefore stay in the line: a text default reads DEFAULT
                // 'dedicated', a number DEFAULT 0.
                if (auto d = cols.optional_text(3)) line += " DEFAULT " + *d;
                // pk is 0 for a column outside the primary key, else its position in the key
                // counted from 1. The three-column key of team_outbox gives PK1, PK2 and PK3, so a
                // reordered key shows up too.
                if (auto pk = cols.int64(4)) line += " PK" + std::to_string(pk);
                out.push_back(line);
            }
            // from, table and to are keywords and must stay quoted. Only the delete action is read
            // here; the update action and match type are compared through describe_schema instead.
            auto fks = c.prepare("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list(?1)");
            fks.bind(1, t);
            while (fks.step()) {
                out.push_back("FK " + t + "." + fks.text(0) + " -> " + fks.text(1) + "(" + fks.text(2) +
                              ") ON DELETE " + fks.text(3));
            }
        }
        // Indexes that SQLite creates itself for PRIMARY KEY and UNIQUE constraints are left out.
        // Primary keys are already visible as PK marks on the columns, but a UNIQUE constraint
        // inside a CREATE TABLE does not appear in this dump; describe_schema does report
        // automatic indexes.
        auto idx = c.prepare(
            "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' "
            "AND name NOT LIKE 'sqlite_autoindex%' ORDER BY name");
        while (idx.step()) {
            std::string name = idx.text(0);
            std::string line = "INDEX " + name + " ON " + idx.text(1) + " (";
            // sqlite_master has no column for uniqueness, so it is looked up in the index list of
            // the owning table, narrowed to this one index.
            auto unique = c.prepare("SELECT \"unique\" FROM pragma_index_list(?1) WHERE name = ?2");
            unique.bind_all(idx.text(1), name);
            // The step comes first so that a column is read only when there is a row; without one
            // the index counts as not unique.
            bool is_unique = unique.step() && unique.int64(0);
            // index_xinfo is used because index_info does not tell the sort direction. It also
            // returns the columns SQLite appends to find the table row, and key = 1 drops those.
            // For idx_chats_updated that leaves just updated_at with desc = 1, printed as
            // (updated_at DESC).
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

// The list is compared as a whole vector, so order counts as much as content: tables by name,
// columns as declared, each table's foreign keys after its columns, and all indexes by name at the
// end. ALTER TABLE ADD COLUMN appends, so a column added that way belongs after the last column of
// its table, before any FK line.
const std::vector<std::string> kLayoutV45 = {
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
    "removal_marks.kind TEXT NOT NULL PK1",
    "removal_marks.id TEXT NOT NULL PK2",
    "removal_marks.removed_at TEXT NOT NULL",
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

// Adds nothing to the shared fixture and only gives these tests their own suite name. The
// SchemaLayout test further down needs no database file and does without the fixture.
class SchemaTest : public DbTest {};

// Compares against a written-out list rather than a second database, so a mistake made in both the
// current schema and the steps is still noticed.
TEST_F(SchemaTest, FreshDatabaseHasExactlyTheLayoutOfVersion45) {
    EXPECT_EQ(dump_layout(db()), kLayoutV45);
    // Temporary objects are listed in a catalog of their own that dump_layout does not read, so a
    // leftover temp table has to be looked for separately.
    EXPECT_EQ(column("SELECT name FROM sqlite_temp_master"), std::vector<std::string>{});
}

// The full CREATE texts must match too: a database upgraded from any version is the same file
// format as a fresh one.
std::vector<std::string> master_sql(Database& db) {
    // Unlike describe_schema, this takes the CREATE texts exactly as stored, so even a difference
    // in white space counts. Sorting by name keeps the order of creation out of the comparison.
    return db.with([](Connection& c) {
        // Automatic indexes have NULL as their sql, and joining anything with NULL gives NULL.
        // COALESCE keeps their type and name in the result.
        auto s = c.prepare("SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name");
        std::vector<std::string> out;
        while (s.step()) out.push_back(s.text(0));
        return out;
    });
}

// An empty result means that the two databases agree. The layouts are read one after the other,
// each in its own callback, and compared after both have ended. Rows are part of a layout, so
// differing seeded or metadata rows are reported as well.
std::vector<std::string> differences(Database& a, std::string_view a_name, Database& b, std::string_view b_name) {
    auto layout_a = a.with([](Connection& c) { return describe_schema(c); });
    auto layout_b = b.with([](Connection& c) { return describe_schema(c); });
    return layout_differences(layout_a, a_name, layout_b, b_name);
}

// Replaying up to the last step there is, not kSchemaVersion: a step added without folding it
// into the current schema shows here, whether or not the version was raised with it.
TEST_F(SchemaTest, FreshDatabaseFromTheCurrentSchemaIsWhatReplayingEveryStepLeaves) {
    // Declared before the database so that it is destroyed after it: the database object goes
    // first, then the directory holding its file.
    velk::test::TempDir dir;
    auto replayed = Database::open_up_to(dir.path() / "replayed.sqlite3", migration_steps().back());
    // The comparison works on normalized text, so the spacing that ALTER TABLE leaves behind does
    // not count, while column order, defaults, keys and rows do.
    EXPECT_EQ(differences(db(), "the current schema", *replayed, "the replayed steps"), std::vector<std::string>{});
    // The CREATE texts are the batch's own, not those the ALTERs rewrote: open took the batch.
    EXPECT_NE(master_sql(db()), master_sql(*replayed));
}

TEST_F(SchemaTest, EveryOlderVersionUpgradesToTheLayoutOfTheReplayedSteps) {
    velk::test::TempDir replayed_dir;
    // The reference stops at kSchemaVersion, where the test above goes on to the last step. It
    // serves every round of the loop, so its CREATE texts are read only once.
    auto replayed = Database::open_up_to(replayed_dir.path() / "data.sqlite3", kSchemaVersion);
    const auto replayed_sql = master_sql(*replayed);
    for (std::uint32_t version : migration_steps()) {
        // The loop is about upgrades, and a database already at the target version has nothing to
        // upgrade.
        if (version == kSchemaVersion) continue;
        // The checks in the loop do not stop the test, so several versions may fail in one run;
        // the trace tells which version a failure belongs to.
        SCOPED_TRACE("from v" + std::to_string(version));
        // A new directory for each round keeps the file of one version from being opened in the
        // next, as the file name is the same every time.
        velk::test::TempDir dir;
        auto path = dir.path() / "data.sqlite3";
        // The old database has to be in place before open, since upgrading that file is what is
        // being tested. Rows are compared below, so the fixture may not hold any that the replay
        // would not leave.
        make_fixture(path, version);
        auto db = Database::open(path);
        // Exact texts can be demanded here because both databases went through the same ALTER
        // statements. Against a fresh database the raw texts are expected to differ.
        EXPECT_EQ(master_sql(*db), replayed_sql);
        // Adds what CREATE texts do not show, above all the rows of each table, and names the
        // differing item instead of printing two long lists.
        EXPECT_EQ(differences(*db, "the upgraded", *replayed, "the replayed"), std::vector<std::string>{});
        // The two checks above compare one product of the steps with another; this one ties the
        // result to the written-out layout.
        EXPECT_EQ(dump_layout(*db), kLayoutV45);
    }
}

// The tests above pass when the list of differences is empty, so a comparison that overlooked
// something would go unnoticed there. Here every pair of schemas has a known answer, including one
// pair that must count as equal.
TEST(SchemaLayout, NamesEachKindOfDifference) {
    struct Case {
        const char* what;
        const char* a;
        const char* b;
        // Lines come in the order of the map's keys, compared as strings: column, foreign key,
        // index, keys of index, row, table, temp table, trigger, view.
        std::vector<std::string> want;
    };
    // In these lines #n is a column's position from 0: with b gone from (a, b, c), c moves from #2
    // to #1 and is reported although its definition is unchanged. For rows, xN counts identical
    // copies. Column v of table m has no declared type, so 44 stays an integer and '44' stays
    // text; a TEXT column would turn both into text and hide the difference.
    const Case cases[] = {
        {"spacing, IF NOT EXISTS and columns an ALTER appended are no difference",
         "CREATE TABLE t (a INTEGER PRIMARY KEY, b TEXT NOT NULL DEFAULT 'x  y');",
         "CREATE TABLE IF NOT EXISTS t(\n    a INTEGER PRIMARY KEY\n);\n"
         "ALTER TABLE t ADD COLUMN b TEXT NOT NULL DEFAULT 'x  y';",
         {}},
        {"white space inside a literal is kept",
         "CREATE TABLE t (b TEXT DEFAULT 'x y');",
         "CREATE TABLE t (b TEXT DEFAULT 'x  y');",
         {"column t.b: #0 TEXT DEFAULT 'x y' in a, #0 TEXT DEFAULT 'x  y' in b",
          "table t: on t: CREATE TABLE t(b TEXT DEFAULT 'x y') in a, "
          "on t: CREATE TABLE t(b TEXT DEFAULT 'x  y') in b"}},
        {"a missing column, and the one after it moved",
         "CREATE TABLE t (a TEXT, b INTEGER NOT NULL DEFAULT 0, c TEXT);",
         "CREATE TABLE t (a TEXT, c TEXT);",
         {"column t.b: only in a (#1 INTEGER NOT NULL DEFAULT 0)", "column t.c: #2 TEXT in a, #1 TEXT in b",
          "table t: on t: CREATE TABLE t(a TEXT, b INTEGER NOT NULL DEFAULT 0, c TEXT) in a, "
          "on t: CREATE TABLE t(a TEXT, c TEXT) in b"}},
        {"an index's uniqueness and key order",
         "CREATE TABLE t (a, b); CREATE UNIQUE INDEX i ON t(a, b DESC);",
         "CREATE TABLE t (a, b); CREATE INDEX i ON t(a, b);",
         {"index i: on t: CREATE UNIQUE INDEX i ON t(a, b DESC) in a, on t: CREATE INDEX i ON t(a, b) in b",
          "keys of index i: t(a, b DESC) unique from c in a, t(a, b) from c in b"}},
        {"a foreign key's action, and a primary key that is only an automatic index",
         "CREATE TABLE p (id TEXT PRIMARY KEY); "
         "CREATE TABLE c (p TEXT REFERENCES p(id) ON DELETE CASCADE);",
         "CREATE TABLE p (id TEXT); CREATE TABLE c (p TEXT REFERENCES p(id) ON DELETE SET NULL);",
         {"column p.id: #0 TEXT PK1 in a, #0 TEXT in b",
          "foreign key c(p): -> p(id) ON UPDATE NO ACTION ON DELETE CASCADE MATCH NONE in a, "
          "-> p(id) ON UPDATE NO ACTION ON DELETE SET NULL MATCH NONE in b",
          "index sqlite_autoindex_p_1: only in a (on p: (no sql))",
          "keys of index sqlite_autoindex_p_1: only in a (p(id) unique from pk)",
          "table c: on c: CREATE TABLE c(p TEXT REFERENCES p(id) ON DELETE CASCADE) in a, "
          "on c: CREATE TABLE c(p TEXT REFERENCES p(id) ON DELETE SET NULL) in b",
          "table p: on p: CREATE TABLE p(id TEXT PRIMARY KEY) in a, on p: CREATE TABLE p(id TEXT) in b"}},
        {"seeded rows differ by type and by copies",
         "CREATE TABLE m (k TEXT, v); INSERT INTO m VALUES ('version', 44), ('seed', x'00');",
         "CREATE TABLE m (k TEXT, v); INSERT INTO m VALUES ('version', '44'), ('seed', x'00'), "
         "('seed', x'00');",
         {"row m ('seed', X'00'): x1 in a, x2 in b", "row m ('version', '44'): only in b (x1)",
          "row m ('version', 44): only in a (x1)"}},
        {"a trigger, a view and a temp table left behind",
         "CREATE TABLE t (a); CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END;",
         "CREATE TABLE t (a); CREATE VIEW v AS SELECT a FROM t; CREATE TEMP TABLE left_over (x);",
         {"temp table left_over: only in b (on left_over: CREATE TABLE left_over(x))",
          "trigger tr: only in a (on t: CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END)",
          "view v: only in b (on v: CREATE VIEW v AS SELECT a FROM t)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every open of :memory: creates a separate private database, so the two sides cannot see
        // each other's tables and each case starts empty.
        auto a = Connection::open(":memory:");
        auto b = Connection::open(":memory:");
        a.execute_batch(c.a);
        b.execute_batch(c.b);
        EXPECT_EQ(layout_differences(describe_schema(a), "a", describe_schema(b), "b"), c.want);
    }
}

// SQLite enforces foreign keys only on connections where this is switched on, and it is normally
// off by default. The test therefore checks the connection's setting along with the declared
// actions.
TEST_F(SchemaTest, ForeignKeysCascadeAndSetNull) {
    // Parents are inserted before their children, because an enforced key is checked as each
    // statement ends. deleted_chats has no foreign key, so it can name c1 while that chat still
    // exists.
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
    // REPLACE deletes the conflicting row before inserting the new one, and that delete sets off
    // the cascade. Session s1 exists again afterwards, but its two output lines are gone, so code
    // that must keep the output cannot store a session this way.
    exec(
        "INSERT OR REPLACE INTO sessions (id, mode, working_dir, created_at, last_active) VALUES ('s1', 'Pty', '/', "
        "'t', 't')");
    EXPECT_EQ(count("session_output"), 0);
    exec("DELETE FROM projects WHERE id = 'p1'");
    // The task outlives its project and merely loses the reference. It has to survive this step,
    // as the next one deletes it to see its run go too.
    EXPECT_EQ(scalar("SELECT project_id FROM tasks"), "NULL");
    exec("DELETE FROM tasks");
    EXPECT_EQ(count("task_runs"), 0);
    exec("DELETE FROM chats");
    EXPECT_EQ(count("chat_transcript"), 0);
    EXPECT_EQ(count("chat_workspace_entries"), 0);
    // The record of a deleted chat must outlast the chat itself, so no cascade may reach this
    // table.
    EXPECT_EQ(count("deleted_chats"), 1);
}

TEST_F(SchemaTest, ProjectNameAndDirectoryAreUniqueAndTranscriptEntryIdsMayRepeatNull) {
    exec("INSERT INTO projects (id, name, working_dir, created_at) VALUES ('p1', 'n', '/w', 't')");
    // The id is a new one, so the primary key has no objection; only the unique index over name
    // and working_dir can refuse this row.
    EXPECT_THROW(exec("INSERT INTO projects (id, name, working_dir, created_at) VALUES ('p2', 'n', '/w', 't')"), Error);
    // A unique index treats NULLs as distinct from each other, so the two lines without an
    // entry_id are both accepted. The third takes e1 for the check that follows.
    exec(R"sql(
INSERT INTO chats (id, title, provider, workspace_dir, created_at, updated_at) VALUES ('c1', 't', 'claude', '/', 't', 't');
INSERT INTO chat_transcript (chat_id, line, recorded_at) VALUES ('c1', 'x', 't'), ('c1', 'y', 't');
INSERT INTO chat_transcript (chat_id, line, recorded_at, entry_id) VALUES ('c1', 'z', 't', 'e1');
)sql");
    // The chat exists and the line text is new, which leaves the repeated e1 as the reason for the
    // refusal. The index covers entry_id alone, so the same id would be refused in another chat as
    // well.
    EXPECT_THROW(
        exec("INSERT INTO chat_transcript (chat_id, line, recorded_at, entry_id) VALUES ('c1', 'w', 't', 'e1')"),
        Error);
}

}  // namespace
}  // namespace velk::db::test
