// Session store.
#include <gtest/gtest.h>

#include "daemon/db/session_output.hpp"
#include "daemon/db/sessions.hpp"
#include "db_fixture.hpp"

namespace velk::db::test {
namespace {

// Valid ids, since every test parses them. kS2 also serves as a project and team id, and as the id
// of a session that was never saved.
constexpr const char* kS1 = "11111111-1111-4111-8111-111111111111";
constexpr const char* kS2 = "22222222-2222-4222-8222-222222222222";

// Sets just the id, the working directory and two times an hour apart, so created_at and
// last_active swapped on their way through the store would show. All other fields keep the
// defaults of SessionRow.
SessionRow session(const char* id) {
    SessionRow s;
    s.id = Uuid::parse(id);
    s.working_dir = "/w";
    s.created_at = parse_rfc3339("2024-01-01T00:00:00Z");
    s.last_active = parse_rfc3339("2024-01-01T01:00:00Z");
    return s;
}

// Tests that need column values in a chosen raw form go around db_save_session and write the SQL
// through insert_row; the others go through the store's own functions.
class SessionStoreTest : public DbTest {
protected:
    // Inserts a row with every NOT NULL column set and `overrides` (column = SQL value) applied.
    void insert_row(const std::string& id, const std::string& mode, const std::string& extra_cols = "",
                    const std::string& extra_vals = "") {
        // The id is quoted here, but mode and extra_vals are pasted in as SQL expressions. Text
        // therefore needs its own quotes, which also lets a caller pass NULL, a number or a blob.
        // Both extra strings must start with a comma and list their columns and values in the same
        // order.
        exec("INSERT INTO sessions (id, mode, working_dir, created_at, last_active" + extra_cols + ") VALUES ('" + id +
             "', " + mode + ", '/w', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z'" + extra_vals + ")");
    }
};

TEST_F(SessionStoreTest, SaveAndLoadRoundTripEveryColumn) {
    SessionRow s = session(kS1);
    s.name = "build";
    s.mode = SessionMode::sdk;
    s.model = "opus";
    s.adopted_pid = 4242;
    s.project_id = Uuid::parse(kS2);
    s.kind = R"({"type":"shell","command":"bash","args":["-l"]})";
    s.team_id = Uuid::parse(kS2);
    s.is_team_leader = true;
    s.project_root = "/root";
    s.tags = R"(["a","b"])";
    s.hidden = true;
    s.provider = AgentProvider::open_router;
    // The extra arguments travel beside the row, not in it, so the loaded row cannot show them and
    // the query below reads the column itself.
    db_save_session(db(), s, R"(["--x"])");

    // Pins the stored text, which the round trip alone would not: the mode is Sdk, the provider is
    // openrouter without an underscore, and a time parsed with Z is written with +00:00.
    EXPECT_EQ(scalar("SELECT mode || '|' || provider || '|' || extra_args || '|' || created_at FROM sessions"),
              R"(Sdk|openrouter|["--x"]|2024-01-01T00:00:00+00:00)");
    auto loaded = db_load_sessions(db());
    ASSERT_EQ(loaded.size(), 1u);
    const auto& l = loaded[0];
    EXPECT_EQ(l.id, s.id);
    EXPECT_EQ(l.name, s.name);
    EXPECT_EQ(l.mode, s.mode);
    EXPECT_EQ(l.model, s.model);
    EXPECT_EQ(l.created_at, s.created_at);
    EXPECT_EQ(l.last_active, s.last_active);
    EXPECT_EQ(l.adopted_pid, s.adopted_pid);
    EXPECT_EQ(l.project_id, s.project_id);
    EXPECT_EQ(l.kind, s.kind);
    EXPECT_EQ(l.team_id, s.team_id);
    EXPECT_TRUE(l.is_team_leader);
    EXPECT_EQ(l.project_root, s.project_root);
    EXPECT_EQ(l.tags, s.tags);
    EXPECT_TRUE(l.hidden);
    EXPECT_EQ(l.provider, AgentProvider::open_router);
}

TEST_F(SessionStoreTest, ModesAndProvidersAsStored) {
    struct Case {
        const char* mode;
        const char* provider;
        std::optional<SessionMode> want_mode;  // nothing: row skipped
        AgentProvider want_provider;
        const char* warning;
    };
    // Mode names are case-sensitive: 'Pty' loads but 'pty' drops the row. ClaudeCode and
    // claude_code both load as pty. An unknown provider keeps the row and falls back to claude
    // with a warning, while a blob provider falls back silently. With both values bad, the mode
    // alone is reported. A null warning means the load must log none.
    const Case cases[] = {
        {"'Pty'", "'claude'", SessionMode::pty, AgentProvider::claude, nullptr},
        {"'Adopted'", "'codex'", SessionMode::adopted, AgentProvider::codex, nullptr},
        {"'ClaudeCode'", "'OpenCode'", SessionMode::pty, AgentProvider::open_code, nullptr},
        {"'claude_code'", "'OpenRouter'", SessionMode::pty, AgentProvider::open_router, nullptr},
        {"'Sdk'", "'open_router'", SessionMode::sdk, AgentProvider::claude,
         "unknown agent provider, defaulting to claude provider=open_router"},
        {"'pty'", "'claude'", std::nullopt, AgentProvider::claude, "unknown session mode, skipping mode=pty"},
        {"'bad'", "'bad'", std::nullopt, AgentProvider::claude, "unknown session mode, skipping mode=bad"},
        {"'Sdk'", "x'00'", SessionMode::sdk, AgentProvider::claude, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.provider);
        // Each case reuses kS1 and expects at most one loaded row, so the previous case's row has
        // to go first.
        exec("DELETE FROM sessions");
        insert_row(kS1, c.mode, ", provider", std::string(", ") + c.provider);
        // Cleared after the insert, so the counts below cover the load alone.
        logs_.clear();
        auto loaded = db_load_sessions(db());
        if (!c.want_mode) {
            EXPECT_TRUE(loaded.empty());
        } else {
            ASSERT_EQ(loaded.size(), 1u);
            EXPECT_EQ(loaded[0].mode, *c.want_mode);
            EXPECT_EQ(loaded[0].provider, c.want_provider);
        }
        // Counting all warnings, and not just the expected text, also catches an extra one, such
        // as a provider warning for a row already skipped for its mode.
        EXPECT_EQ(logs_.occurrences("warn"), c.warning ? 1u : 0u) << logs_.text();
        if (c.warning) {
            EXPECT_EQ(logs_.occurrences(c.warning), 1u) << logs_.text();
        }
    }
}

TEST_F(SessionStoreTest, FaultyRowsAreSkippedOrDecodedWithFallbacks) {
    // Dropped for its id, yet not counted under the malformed row message checked at the end.
    insert_row("not-a-uuid", "'Pty'");
    // Written out in full because insert_row fixes working_dir to '/w'. The blob there is what
    // drops this row: an unreadable time does not, as the kS1 row shows.
    exec(
        "INSERT INTO sessions (id, mode, working_dir, created_at, last_active) VALUES "
        "('" +
        std::string(kS2) + "', 'Pty', x'00', 't', 't')");
    // Each of these optional columns holds something unusable, and the row must still load.
    // 4294967297 is 2^32 + 1, so keeping the low 32 bits leaves 1.
    insert_row(kS1, "'Pty'", ", kind, tags, hidden, adopted_pid, project_id, team_id",
               ", NULL, x'00', 'yes', 4294967297, 'nope', 'nope'");
    // insert_row also fixes both times, so they are changed afterwards. 02:00 at +02:00 is the
    // same instant as 00:00Z, which the load must work out.
    exec(
        "UPDATE sessions SET created_at = 'yesterday', last_active = '2024-01-01T02:00:00+02:00' "
        "WHERE id = '" +
        std::string(kS1) + "'");
    logs_.clear();
    // Taken before the load because an unreadable created_at is replaced by the current time,
    // which can then be no earlier than this.
    auto before = now_utc();
    auto loaded = db_load_sessions(db());
    ASSERT_EQ(loaded.size(), 1u);
    const auto& s = loaded[0];
    EXPECT_GE(s.created_at, before);
    EXPECT_EQ(s.last_active, parse_rfc3339("2024-01-01T00:00:00Z"));
    EXPECT_EQ(s.kind, std::nullopt);  // the claude kind
    EXPECT_EQ(s.tags, "[]");
    EXPECT_FALSE(s.hidden);
    EXPECT_EQ(s.adopted_pid, 1u);  // low 32 bits
    EXPECT_EQ(s.project_id, std::nullopt);
    EXPECT_EQ(s.team_id, std::nullopt);
    EXPECT_EQ(logs_.occurrences("skipping malformed session row"), 1u);  // the blob working_dir only
    EXPECT_EQ(logs_.occurrences("loaded sessions from database count=1"), 1u);
}

TEST_F(SessionStoreTest, UpdatesTouchOnlyTheirColumnsAndIgnoreMissingRows) {
    db_save_session(db(), session(kS1), "[]");
    auto id = Uuid::parse(kS1);
    db_update_session_kind(db(), id, R"({"type":"claude"})");
    // Renaming also moves last_active to the given time.
    db_update_session_name(db(), id, "n", parse_rfc3339("2024-06-01T00:00:00Z"));
    db_update_session_tags(db(), id, R"(["t"])");
    db_update_session_resume_id(db(), id, "conv-1");
    // In SQL, joining with NULL gives NULL, so this one comparison also proves that none of the
    // five columns is empty.
    EXPECT_EQ(scalar("SELECT kind || name || last_active || tags || resume_id FROM sessions"),
              R"({"type":"claude"}n2024-06-01T00:00:00+00:00["t"]conv-1)");
    // No name clears the column to NULL instead of storing an empty string; scalar shows NULL as
    // the text "NULL".
    db_update_session_name(db(), id, std::nullopt, parse_rfc3339("2024-06-01T00:00:00Z"));
    EXPECT_EQ(scalar("SELECT name FROM sessions"), "NULL");

    // An id without a row is neither an error nor a reason to insert one, so the count stays at 1.
    auto missing = Uuid::parse(kS2);
    db_update_session_tags(db(), missing, "[]");
    db_delete_session(db(), missing);
    db_clear_session_resume_id(db(), missing);
    EXPECT_EQ(count("sessions"), 1);
}

TEST_F(SessionStoreTest, ResumeIdsSkipBadIdsAndClearedRows) {
    db_save_session(db(), session(kS1), "[]");
    db_save_session(db(), session(kS2), "[]");
    db_update_session_resume_id(db(), Uuid::parse(kS1), "r1");
    db_update_session_resume_id(db(), Uuid::parse(kS2), "r2");
    db_clear_session_resume_id(db(), Uuid::parse(kS2));
    insert_row("bad", "'Pty'", ", resume_id", ", 'r3'");
    // The cleared session is absent from the map, not present with an empty value, and the row
    // whose id does not parse is left out without failing the load.
    auto ids = db_load_session_resume_ids(db());
    EXPECT_EQ(ids, (std::map<Uuid, std::string>{{Uuid::parse(kS1), "r1"}}));
}

// A second save is a replacement, not an update: what was written separately since the first save
// is lost. Changes to a live session that must keep its resume id and output belong in the
// db_update functions.
TEST_F(SessionStoreTest, SavingAgainReplacesTheRowWithItsResumeIdAndOutput) {
    auto id = Uuid::parse(kS1);
    db_save_session(db(), session(kS1), "[]");
    db_update_session_resume_id(db(), id, "r");
    std::vector<std::string> lines{"line"};
    db_append_session_output(db(), id, lines);
    EXPECT_EQ(count("session_output"), 1);
    db_save_session(db(), session(kS1), "[]");
    EXPECT_EQ(scalar("SELECT resume_id FROM sessions"), "NULL");
    EXPECT_EQ(count("session_output"), 0);
}

TEST_F(SessionStoreTest, DeleteAllCountsRowsAndTakesTheOutput) {
    // An empty table gives 0, not an error.
    EXPECT_EQ(db_delete_all_sessions(db()), 0);
    db_save_session(db(), session(kS1), "[]");
    db_save_session(db(), session(kS2), "[]");
    std::vector<std::string> lines{"a", "b"};
    db_append_session_output(db(), Uuid::parse(kS1), lines);
    // The result is 2 for the two sessions; the output removed along with them is not added to it.
    EXPECT_EQ(db_delete_all_sessions(db()), 2);
    EXPECT_EQ(count("session_output"), 0);
}

}  // namespace
}  // namespace velk::db::test
