// Migration steps that rewrite stored data, each run on a fixture of the version before it.
#include <gtest/gtest.h>

#include <set>

#include "db_fixture.hpp"
#include "util/uuid.hpp"

namespace velk::db::test {
namespace {

// Seeds rows in the schema just before a step, then opens the database the usual way. That runs
// the step and all later ones, so the tests see the rows as they stand at version 45, not straight
// after the step under test.
class MigrationDataTest : public DbTest {
protected:
    // A database at `version` holding `rows`, then opened (and so upgraded to 45).
    void upgrade_from(std::uint32_t version, const std::string& rows) {
        // The order matters: the fixture is built and closed, the rows go in over a plain
        // connection that does not upgrade, and only reopen() runs the remaining steps. Seeding
        // through exec() would upgrade first and insert into the newer schema.
        make_fixture(db_path(), version);
        raw_exec(rows);
        reopen();
    }
};

TEST_F(MigrationDataTest, Step7KeepsTheMostRecentlyActiveDuplicateAndMovesItsSessions) {
    // 'old' was last active on 2024-05-01. 'new' has no last_active, so its creation on 2024-05-02
    // counts instead and it wins. 'other' has the same name but another directory, so it is no
    // duplicate and keeps its session.
    upgrade_from(6, R"sql(
INSERT INTO projects (id, name, working_dir, created_at, last_active) VALUES
    ('old', 'app', '/src/app', '2024-01-01T00:00:00+00:00', '2024-05-01T00:00:00+00:00'),
    ('new', 'app', '/src/app', '2024-05-02T00:00:00+00:00', NULL),
    ('other', 'app', '/src/other', '2024-01-01T00:00:00+00:00', NULL);
INSERT INTO sessions (id, mode, working_dir, created_at, last_active, project_id) VALUES
    ('s1', 'Pty', '/', 't', 't', 'old'), ('s2', 'Pty', '/', 't', 't', 'other');
INSERT INTO tasks (id, project_id, prompt, working_dir, schedule, status, created_at)
    VALUES ('t1', 'old', 'p', '/', 's', 'Pending', 't');
INSERT INTO teams (id, name, leader_session_id, created_at, last_active, project_id)
    VALUES ('team', 'n', 'l', 't', 't', 'old');
)sql");
    EXPECT_EQ(column("SELECT id FROM projects ORDER BY id"), (std::vector<std::string>{"new", "other"}));
    EXPECT_EQ(column("SELECT project_id FROM sessions ORDER BY id"), (std::vector<std::string>{"new", "other"}));
    EXPECT_EQ(scalar("SELECT project_id FROM teams"), "old");  // teams are not repointed
}

TEST_F(MigrationDataTest, Step8RemovesTheOldNodeIndexAndDeduplicatesAgain) {
    make_fixture(db_path(), 7);
    // The index over name and directory is replaced by one that also covers the node, and two
    // projects with the same name and directory go in. Neither has last_active, so the later
    // creation decides and 'b' stays.
    raw_exec(R"sql(
DROP INDEX idx_projects_unique_name_dir;
CREATE INDEX idx_projects_unique_name_dir_node ON projects(name, working_dir, node_id);
INSERT INTO projects (id, name, working_dir, created_at) VALUES
    ('a', 'n', '/w', '2024-01-01T00:00:00+00:00'), ('b', 'n', '/w', '2024-02-01T00:00:00+00:00');
)sql");
    reopen();
    EXPECT_EQ(column("SELECT id FROM projects"), std::vector<std::string>{"b"});
    EXPECT_EQ(count("sqlite_master WHERE name = 'idx_projects_unique_name_dir_node'"), 0);
    EXPECT_EQ(count("sqlite_master WHERE name = 'idx_projects_unique_name_dir'"), 1);
}

TEST_F(MigrationDataTest, Step10DropsALegacyStatusColumnWithEverySession) {
    // The status column is added by hand, as the schema at version 9 has none. Its presence alone
    // makes step 10 clear the sessions, and their output lines go with them.
    upgrade_from(9, R"sql(
ALTER TABLE sessions ADD COLUMN status TEXT;
INSERT INTO sessions (id, mode, working_dir, created_at, last_active, status) VALUES ('s', 'Pty', '/', 't', 't', 'Running');
INSERT INTO session_output (session_id, line, recorded_at) VALUES ('s', 'x', 't');
)sql");
    EXPECT_EQ(count("sessions"), 0);
    EXPECT_EQ(count("session_output"), 0);
    EXPECT_EQ(count("pragma_table_info('sessions') WHERE name = 'status'"), 0);
}

TEST_F(MigrationDataTest, Step10KeepsSessionsWhenThereIsNoStatusColumn) {
    // The same session without the extra column survives, so the step must look at the columns
    // before it deletes anything.
    upgrade_from(
        9, "INSERT INTO sessions (id, mode, working_dir, created_at, last_active) VALUES ('s', 'Pty', '/', 't', 't');");
    EXPECT_EQ(count("sessions"), 1);
}

TEST_F(MigrationDataTest, Step11DiscardsEveryTask) {
    upgrade_from(10,
                 "INSERT INTO tasks (id, prompt, working_dir, schedule, status, created_at) VALUES ('t', 'p', '/', "
                 "'s', 'Pending', 't');");
    EXPECT_EQ(count("tasks"), 0);
    // The table itself is still there, now with an executor column; only its rows are gone.
    EXPECT_EQ(count("pragma_table_info('tasks') WHERE name = 'executor'"), 1);
}

TEST_F(MigrationDataTest, AddedColumnsGiveOldRowsTheirDefaultsAndStep22FillsUpdatedAt) {
    // The team's last_active is 'x', unlike its created_at, so the check on updated_at below shows
    // which of the two columns it was filled from.
    upgrade_from(11, R"sql(
INSERT INTO teams (id, name, leader_session_id, created_at, last_active) VALUES ('t', 'n', 'l', '2024-01-01T00:00:00+00:00', 'x');
INSERT INTO projects (id, name, working_dir, created_at) VALUES ('p', 'n', '/w', '2024-02-01T00:00:00+00:00');
)sql");
    EXPECT_EQ(scalar("SELECT leader_agent FROM teams"), R"({"kind":"claude"})");
    // Three defaults are checked in one string: 'bypass', '[]' and '{}'. In SQL a NULL in any of
    // them would turn the whole result into NULL, so this also shows that none is missing.
    EXPECT_EQ(scalar("SELECT permission_mode || queued_assignments || worker_meta FROM teams"), "bypass[]{}");
    EXPECT_EQ(scalar("SELECT updated_at FROM teams"), "2024-01-01T00:00:00+00:00");
    EXPECT_EQ(scalar("SELECT updated_at FROM projects"), "2024-02-01T00:00:00+00:00");
}

TEST_F(MigrationDataTest, Step36MovesDocumentContentIntoItsTargets) {
    // In d1 the first target has no content and takes the document's 'DOC'; the second is a
    // pointer, so its 'old' gives way to a reference to CLAUDE.md; the third keeps its own 'mine'.
    // d2 has no target to receive its text. In d3 the mode is a number, which does not count as a
    // pointer, so the target takes 'FULL'.
    upgrade_from(35, R"sql(
INSERT INTO agent_docs (id, scope_kind, content, pointer_to, targets, created_at, updated_at) VALUES
  ('d1', 'user', 'DOC', 'CLAUDE.md',
   '[{"rel_path":"AGENTS.md","key":"agents","enabled":true},{"mode":"pointer","content":"old","key":"k2"},{"key":"k3","content":"mine"}]',
   't', 't'),
  ('d2', 'user', 'GONE', 'x', '[]', 't', 't'),
  ('d3', 'user', 'FULL', 'x', '[{"mode":7,"key":"k"}]', 't', 't');
)sql");
    // The comparison is on exact text, so it also fixes the order of the keys, which are written
    // back alphabetically. The first target's key 'agents' reads 'codex' after the upgrade.
    EXPECT_EQ(scalar("SELECT targets FROM agent_docs WHERE id = 'd1'"),
              R"([{"content":"DOC","enabled":true,"key":"codex","rel_path":"AGENTS.md"},)"
              R"({"content":"See @CLAUDE.md\n","key":"k2","mode":"pointer"},)"
              R"({"content":"mine","key":"k3"}])");
    EXPECT_EQ(scalar("SELECT targets FROM agent_docs WHERE id = 'd2'"), "[]");
    EXPECT_EQ(scalar("SELECT targets FROM agent_docs WHERE id = 'd3'"), R"([{"content":"FULL","key":"k","mode":7}])");
    // The old columns are emptied in all three rows, even in d2, where the content had nowhere to
    // go.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM agent_docs WHERE content = '' AND pointer_to = ''"), "3");
}

TEST_F(MigrationDataTest, Step36RefusesTargetsThatAreNotObjectsInAnArray) {
    struct Case {
        const char* targets;
        const char* error;
    };
    // One case for each check: text that does not parse, JSON that is not an array, and an array
    // with a wrong element. The last has a valid target first, so one good element is not enough
    // to pass.
    const Case cases[] = {
        {"not json", "invalid legacy agent-doc targets"},
        {R"({"key":"k"})", "legacy agent-doc targets are not an array"},
        {R"([{"key":"k"}, 3])", "legacy agent-doc target is not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.targets);
        close();
        std::filesystem::remove(db_path());
        make_fixture(db_path(), 35);
        // This connection does not upgrade, and it stays open across the failed reopen so that the
        // stored version can be read afterwards. The insert commits by itself and holds no lock
        // when the upgrade starts.
        auto raw = Connection::open(db_path().string());
        raw.prepare(
               "INSERT INTO agent_docs (id, scope_kind, content, pointer_to, targets, created_at, updated_at) "
               "VALUES ('d', 'user', 'c', 'p', ?1, 't', 't')")
            .bind(1, c.targets)
            .run();
        try {
            reopen();
            ADD_FAILURE() << "opened";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.error);
        }
        // The step rolled back whole: the version and the row are as before.
        auto v = raw.prepare("SELECT value FROM metadata");
        // metadata holds just the schema version, so the query needs no WHERE. A value of 36 would
        // mean that the failing step had been recorded as done.
        ASSERT_TRUE(v.step());
        EXPECT_EQ(v.text(0), "35");
    }
}

TEST_F(MigrationDataTest, Step39GivesEveryTranscriptLineADistinctEntryId) {
    // created_at is 'a' while updated_at is a real timestamp, so the last check can tell which one
    // the three new time columns were copied from.
    upgrade_from(38, R"sql(
INSERT INTO chats (id, title, provider, workspace_dir, created_at, updated_at) VALUES ('c', 't', 'claude', '/', 'a', '2024-03-01T00:00:00.000000000Z');
INSERT INTO chat_transcript (chat_id, line, recorded_at) VALUES ('c', '1', 'a'), ('c', '2', 'a'), ('c', '3', 'a');
)sql");
    auto ids = column("SELECT entry_id FROM chat_transcript");
    ASSERT_EQ(ids.size(), 3u);
    std::set<std::string> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), 3u);
    // Uuid::parse also takes other spellings, such as upper case without hyphens. Equality after
    // the round trip shows that the stored text is already in the form to_string() writes.
    for (const auto& id : ids) EXPECT_EQ(Uuid::parse(id).to_string(), id);
    EXPECT_EQ(
        scalar(
            "SELECT metadata_updated_at || '|' || conversation_updated_at || '|' || workspace_updated_at FROM chats"),
        "2024-03-01T00:00:00.000000000Z|2024-03-01T00:00:00.000000000Z|2024-03-01T00:00:00.000000000Z");
}

TEST_F(MigrationDataTest, Step40DropsTheNotesAgentChatTable) {
    // The row makes sure that the table is dropped even when it holds data.
    upgrade_from(39, "INSERT INTO notes_agent_chat (vault_dir, data, updated_at) VALUES ('/v', '{}', 1);");
    EXPECT_EQ(count("sqlite_master WHERE name = 'notes_agent_chat'"), 0);
}

}  // namespace
}  // namespace velk::db::test
