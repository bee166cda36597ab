// Project and worktree stores.
#include <gtest/gtest.h>

#include <algorithm>

#include "daemon/db/db_time.hpp"
#include "daemon/db/projects.hpp"
#include "daemon/db/worktrees.hpp"
#include "db_fixture.hpp"

namespace velk::db::test {
namespace {

SystemTime at(const char* text) { return parse_rfc3339(text); }

// Leaves the optional columns unset and puts updated_at a day after created_at, so a store that
// swapped the two or filled one from the other would show.
ProjectRow project(const char* id, const char* name, const char* dir) {
    ProjectRow p;
    p.id = Uuid::parse(id);
    p.name = name;
    p.working_dir = dir;
    p.created_at = at("2024-01-01T00:00:00Z");
    p.updated_at = at("2024-01-02T00:00:00Z");
    return p;
}

// Both ids are digits only, so their text has no upper or lower case form and can be pasted into
// raw SQL to match what the store writes. kP2 also serves as a node id, a team id and the id of a
// project that was never saved.
constexpr const char* kP1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kP2 = "22222222-2222-4222-8222-222222222222";

class ProjectStoreTest : public DbTest {};

TEST_F(ProjectStoreTest, UpsertOverwritesEveryColumn) {
    // The second save keeps the id and changes every other column, so a column left out of the
    // update would still hold its first value, or NULL, in the joined text below.
    db_save_project(db(), project(kP1, "app", "/src/app"));
    ProjectRow changed;
    changed.id = Uuid::parse(kP1);
    changed.name = "renamed";
    changed.description = "desc";
    changed.working_dir = "/src/other";
    // The times check the stored form as well: .5 is written as .500, and 10:00 at +02:00 is
    // written as 08:00 at +00:00.
    changed.created_at = at("2025-01-01T00:00:00.5Z");
    changed.last_active = at("2025-01-03T10:00:00+02:00");
    changed.node_id = Uuid::parse(kP2);
    changed.run_as_users = R"({"alice":"bob"})";
    changed.updated_at = at("2025-01-02T00:00:00Z");
    changed.default_shell = "zsh";
    db_save_project(db(), changed);

    EXPECT_EQ(count("projects"), 1);
    // In SQL, joining with || gives NULL as soon as one part is NULL, so a single column that was
    // not written spoils the whole line instead of going unnoticed.
    EXPECT_EQ(column("SELECT name || '|' || description || '|' || working_dir || '|' || created_at || '|' || "
                     "last_active || '|' || node_id || '|' || run_as_users || '|' || updated_at || '|' || "
                     "default_shell FROM projects"),
              std::vector<std::string>{"renamed|desc|/src/other|2025-01-01T00:00:00.500+00:00|"
                                       "2025-01-03T08:00:00+00:00|" +
                                       std::string(kP2) + R"(|{"alice":"bob"}|2025-01-02T00:00:00+00:00|zsh)"});
    // The same row read back through the loader: times are compared as points in time, so the
    // change of offset in the stored text makes no difference.
    auto loaded = db_load_projects(db());
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].name, "renamed");
    EXPECT_EQ(loaded[0].created_at, changed.created_at);
    EXPECT_EQ(loaded[0].last_active, changed.last_active);
    EXPECT_EQ(loaded[0].node_id, changed.node_id);
    EXPECT_EQ(loaded[0].default_shell, "zsh");
}

TEST_F(ProjectStoreTest, SecondProjectWithSameNameAndDirectoryFails) {
    db_save_project(db(), project(kP1, "app", "/src/app"));
    try {
        // The id is new, so this clashes on the name and directory pair and not on the key the
        // upsert replaces by. It has to end in an error and must not overwrite the first project.
        db_save_project(db(), project(kP2, "app", "/src/app"));
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "failed to save project: UNIQUE constraint failed: projects.name, projects.working_dir");
    }
    EXPECT_EQ(count("projects"), 1);
}

TEST_F(ProjectStoreTest, LoadAppliesFallbacksAndSkipsBadRows) {
    // Five rows go in, each damaged in its own way: "a" in its optional columns, "b" in
    // created_at, "c" in its id, "d" in run_as_users, and the last one in its name.
    exec(std::string(R"sql(
INSERT INTO projects (id, name, working_dir, created_at, updated_at, run_as_users, default_shell, last_active, node_id) VALUES
  (')sql") +
         kP1 + R"sql(', 'a', '/a', '2024-01-01T00:00:00+00:00', NULL, 'not json', '', 'nope', 'nope'),
  (')sql" +
         kP2 + R"sql(', 'b', '/b', 'garbage', NULL, '{}', 'bash', NULL, NULL),
  ('x', 'c', '/c', '2024-01-01T00:00:00+00:00', NULL, '{}', NULL, NULL, NULL);
INSERT INTO projects (id, name, working_dir, created_at, run_as_users) VALUES ('33333333-3333-4333-8333-333333333333', 'd', '/d', 't', x'7b7d');
)sql");
    // NOT NULL forbids a NULL name, but a blob is not text either (TEXT affinity turns numbers into text).
    exec(
        "INSERT INTO projects (id, name, working_dir, created_at) VALUES ('44444444-4444-4444-8444-444444444444', "
        "x'41', '/e', 't')");
    // Cleared here so that the counts at the end cover the load alone.
    logs_.clear();
    // Taken before the load because an unreadable created_at is replaced by the current time,
    // which can then be no earlier than this.
    auto before = now_utc();
    auto loaded = db_load_projects(db());
    // Left out are the row whose id is no UUID and the one whose name is a blob; damage in the
    // other columns does not cost a row.
    ASSERT_EQ(loaded.size(), 3u);
    std::map<std::string, ProjectRow> by_name;
    for (auto& p : loaded) by_name[p.name] = p;

    const auto& a = by_name.at("a");
    EXPECT_EQ(a.updated_at, a.created_at);
    EXPECT_EQ(a.run_as_users, "not json");  // mapped to an empty map by the record layer
    // An empty shell, an unreadable time and an unreadable node id all read as not set.
    EXPECT_EQ(a.default_shell, std::nullopt);
    EXPECT_EQ(a.last_active, std::nullopt);
    EXPECT_EQ(a.node_id, std::nullopt);

    const auto& b = by_name.at("b");
    // "garbage" became the time of the load, and the missing updated_at follows that replacement,
    // so the two are equal here as well.
    EXPECT_GE(b.created_at, before);
    EXPECT_EQ(b.updated_at, b.created_at);
    EXPECT_EQ(b.default_shell, "bash");

    EXPECT_EQ(by_name.at("d").run_as_users, "{}");                       // unreadable column: default text
    EXPECT_EQ(logs_.occurrences("skipping malformed project row"), 1u);  // the blob name; "x" silently
    EXPECT_EQ(logs_.occurrences("loaded projects from database count=3"), 1u);
}

TEST_F(ProjectStoreTest, DeleteRemovesSessionsAndOutputButKeepsWorktrees) {
    db_save_project(db(), project(kP1, "app", "/src/app"));
    // s1 to s3 belong to the project and s4 does not. Output is recorded for one session on each
    // side, so the test sees both what the delete takes and what it must leave alone.
    exec(std::string(R"sql(
INSERT INTO sessions (id, mode, working_dir, created_at, last_active, project_id) VALUES
  ('s1', 'Pty', '/', 't', 't', ')sql") +
         kP1 + R"sql('), ('s2', 'Pty', '/', 't', 't', ')sql" + kP1 + R"sql('),
  ('s3', 'Pty', '/', 't', 't', ')sql" +
         kP1 + R"sql('), ('s4', 'Pty', '/', 't', 't', 'other');
INSERT INTO session_output (session_id, line, recorded_at) VALUES ('s1', 'x', 't'), ('s4', 'y', 't');
INSERT INTO tasks (id, project_id, executor, working_dir, schedule, status, created_at) VALUES ('t', ')sql" +
         kP1 + R"sql(', '{}', '/', '{}', 'Pending', 't');
)sql");
    db_save_worktree(db(), WorktreeRow{"/wt/1", Uuid::parse(kP1), "b", "sha", at("2024-01-01T00:00:00Z"), {}});

    auto ids = session_ids_for_project(db(), kP1);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s2", "s3"}));
    EXPECT_TRUE(session_ids_for_project(db(), kP2).empty());

    db_delete_project(db(), Uuid::parse(kP1));
    EXPECT_EQ(count("projects"), 0);
    EXPECT_EQ(column("SELECT id FROM sessions"), std::vector<std::string>{"s4"});
    EXPECT_EQ(column("SELECT line FROM session_output"), std::vector<std::string>{"y"});
    // The task outlives its project and only loses the link to it, unlike the sessions, which go
    // together with their output.
    EXPECT_EQ(scalar("SELECT project_id FROM tasks"), "NULL");
    EXPECT_EQ(count("worktrees"), 1);
    db_delete_project(db(), Uuid::parse(kP2));  // no row: no error
}

// The folders projects were made with: a table an older daemon made (device and inode only) gains
// the owner column, its rows read as owner unknown, and that daemon's own writes still go in.
TEST_F(ProjectStoreTest, ProjectRootsOfAnOlderDaemonGainTheirOwner) {
    // Has to run before the ensure calls: the plain CREATE TABLE fails if the table exists, and
    // the four bare values fit only a table without the owner column.
    exec(
        "CREATE TABLE project_roots (project_id TEXT PRIMARY KEY, working_dir TEXT NOT NULL, "
        "device INTEGER NOT NULL, inode INTEGER NOT NULL);"
        "INSERT INTO project_roots VALUES ('" +
        std::string(kP1) + "', '/src/app', 7, 8);");
    ensure_project_roots_table(db());
    ensure_project_roots_table(db());  // once is enough, and again is nothing
    auto rows = db_load_project_roots(db());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].working_dir, "/src/app");
    EXPECT_EQ(rows[0].device, 7u);
    EXPECT_EQ(rows[0].inode, 8u);
    EXPECT_FALSE(rows[0].owner);

    db_save_project_root(db(), ProjectRootRow{Uuid::parse(kP2), "/src/two", 9, 10, 1001u});
    // The older daemon's write names its four columns only. REPLACE removes the old row and
    // inserts a new one, so the owner is not carried over and reads as unknown again.
    exec("INSERT OR REPLACE INTO project_roots (project_id, working_dir, device, inode) VALUES ('" + std::string(kP1) +
         "', '/src/moved', 11, 12);");
    rows = db_load_project_roots(db());
    // Sorted by folder, "/src/moved" (kP1) comes before "/src/two" (kP2), which fixes the indexes
    // used below.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.working_dir < b.working_dir; });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].working_dir, "/src/moved");
    EXPECT_FALSE(rows[0].owner);
    EXPECT_EQ(rows[1].owner, 1001u);
    EXPECT_EQ(column("SELECT device || ',' || inode FROM project_roots ORDER BY working_dir"),
              (std::vector<std::string>{"11,12", "9,10"}));
}

class WorktreeStoreTest : public DbTest {};

TEST_F(WorktreeStoreTest, SaveReplacesByPathAndLoadMatchesTheProjectTextExactly) {
    auto p1 = Uuid::parse(kP1);
    auto team = Uuid::parse(kP2);
    db_save_worktree(db(), WorktreeRow{"/wt/a", p1, "one", "s1", at("2024-01-01T00:00:00Z"), {}});
    // Same path as the save before, so this replaces that row: the branch becomes "two" and the
    // team is now set.
    db_save_worktree(db(), WorktreeRow{"/wt/a", p1, "two", "s2", at("2024-01-01T00:00:00Z"), team});
    // The first row carries exactly p1's text and is found; the second one's id ends in A where p1
    // has 1, so it belongs to another project and stays out of the result.
    exec(std::string("INSERT INTO worktrees (path, project_id, branch, base_sha, created_at) VALUES ") +
         "('/wt/upper', '" + "11111111-1111-4111-8111-111111111111" + "', 'b', 's', '2024-01-01 02:00:00+02:00')," +
         "('/wt/UPPER', '11111111-1111-4111-8111-11111111111A', 'b', 's', '2024-01-01T00:00:00Z')");
    auto rows = db_load_worktrees(db(), p1);
    ASSERT_EQ(rows.size(), 2u);
    std::sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.path < b.path; });
    EXPECT_EQ(rows[0].path, "/wt/a");
    EXPECT_EQ(rows[0].branch, "two");
    EXPECT_EQ(rows[0].team_id, team);
    EXPECT_EQ(rows[1].path, "/wt/upper");
    EXPECT_EQ(rows[1].created_at, at("2024-01-01T00:00:00Z"));  // space separator, offset applied

    db_delete_worktree(db(), "/wt/a");
    // Deleting a path that has no row is no error, and the count below shows that only "/wt/a"
    // went.
    db_delete_worktree(db(), "/wt/none");
    EXPECT_EQ(db_load_worktrees(db(), p1).size(), 1u);
}

TEST_F(WorktreeStoreTest, RowsWithBadIdsOrTimesAreLeftOutAndBadTeamIsDropped) {
    auto p1 = std::string(kP1);
    // One defect per row: a team that is no UUID, a time that is no time, a branch that is a blob.
    // Only the team is optional, so only that row survives. A bad created_at drops the row here,
    // whereas the project loader puts the current time in its place.
    exec(
        "INSERT INTO worktrees (path, project_id, branch, base_sha, created_at, team_id) VALUES "
        "('/ok', '" +
        p1 +
        "', 'b', 's', '2024-01-01T00:00:00Z', 'not-a-uuid'),"
        "('/word', '" +
        p1 +
        "', 'b', 's', 'yesterday', NULL),"
        "('/blob', '" +
        p1 + "', x'42', 's', '2024-01-01T00:00:00Z', NULL)");
    auto rows = db_load_worktrees(db(), Uuid::parse(kP1));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].path, "/ok");
    EXPECT_EQ(rows[0].team_id, std::nullopt);
}

}  // namespace
}  // namespace velk::db::test
