// The lines a team adds to a repository's .git/info/exclude: those it lacks, after the user's.
#include <gtest/gtest.h>

#include "daemon/teams/repo_exclude.hpp"

namespace velk::teams {
namespace {

const std::string kOurs =
    "# velkd: files of its teams (snapshots, skills, agent settings, worker checkouts)\n"
    ".velk/\n.claude/skills/velk-team/\n.claude/settings.json\n.claude/settings.local.json\n.codex/skills/velk-team/\n"
    ".opencode/skills/velk-team/\n";

TEST(RepoExclude, AddsWhatIsMissingAfterTheUsersLinesAndNothingTwice) {
    EXPECT_EQ(with_team_patterns(std::nullopt), kOurs);
    EXPECT_EQ(with_team_patterns(""), kOurs);
    EXPECT_EQ(with_team_patterns("# git's sample\n*.o"), "# git's sample\n*.o\n" + kOurs);
    EXPECT_EQ(with_team_patterns(kOurs), std::nullopt);
    // The user's own spelling of one is that one.
    EXPECT_EQ(with_team_patterns("/.velk\n.claude/settings.json  \n"),
              "/.velk\n.claude/settings.json  \n"
              "# velkd: files of its teams (snapshots, skills, agent settings, worker checkouts)\n"
              ".claude/skills/velk-team/\n.claude/settings.local.json\n.codex/skills/velk-team/\n.opencode/skills/"
              "velk-team/\n");
}

}  // namespace
}  // namespace velk::teams
