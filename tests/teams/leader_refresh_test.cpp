// The first turn of a refreshed leader, as it is built from the team's name and the notes.
#include <gtest/gtest.h>

#include "daemon/teams/team_service.hpp"

namespace velk::teams {
namespace {

// The team's name goes into the heading as it is, without escaping its quotes. The notes follow
// the heading directly, with nothing after them.
TEST(LeaderRefreshPrompt, NamesTheTeamAndCarriesTheTrimmedNotesOrTheFixedText) {
    const std::string head =
        "[Velk team \"a \"b\"\" - context refresh]\n"
        "Your previous conversation was discarded to free context. The team, its workers, its "
        "branches, and its standing orders are unchanged - only your own history is gone. Call "
        "team_status to re-read the roster before acting. Carryover you wrote for yourself:\n";
    const std::string none =
        "(none - you left no notes, so recover state from team_status, the team instructions, and ./plan.md)";
    // Absent, empty and blank notes all give the fixed text, and a no-break space counts as blank.
    // Trimming touches only the two ends: the indent before "step 2" stays, the one before "keep"
    // goes.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, none},
        {"", none},
        {" \n\t\u00a0\n", none},
        {"\n  keep the plan\n  step 2 \n", "keep the plan\n  step 2"},
    };
    for (const auto& [carryover, notes] : cases)
        EXPECT_EQ(leader_refresh_prompt("a \"b\"", carryover), head + notes) << carryover.value_or("<absent>");
}

}  // namespace
}  // namespace velk::teams
