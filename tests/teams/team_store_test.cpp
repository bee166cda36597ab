// The team message history on a real database: a message id is stored once.
#include <gtest/gtest.h>

#include "daemon/db/database.hpp"
#include "daemon/teams/team_store.hpp"
#include "support/test_support.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace velk::teams {
namespace {

// The insert must refuse a known id and not replace the row, so a message that comes twice cannot
// change the stored history.
TEST(TeamMessageStore, ASecondInsertOfAnIdFailsAndKeepsTheFirstRow) {
    test::TempDir dir;
    auto database = db::Database::open(dir.path() / "data.sqlite3");
    const Uuid team = Uuid::new_v4();
    const wire::TeamChatMessage first{Uuid::new_v4(), Uuid::new_v4(), std::nullopt, "first", now_utc()};
    db_insert_team_message(*database, team, first);
    // The copy keeps the id and differs in payload and recipient, so a replaced or partly updated
    // row would show below.
    auto again = first;
    again.payload = "second";
    again.to_session_id = Uuid::new_v4();
    try {
        db_insert_team_message(*database, team, again);
        // Reached only if nothing was thrown; without it a silent second insert would pass this
        // block.
        ADD_FAILURE() << "the second insert succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "failed to insert team message");
    }
    const auto stored = db_load_team_messages(*database, team);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].payload, "first");
    // The first message had no recipient, so one here would have come from the refused copy.
    EXPECT_FALSE(stored[0].to_session_id);
}

}  // namespace
}  // namespace velk::teams
