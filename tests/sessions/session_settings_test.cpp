// What new sessions start from: the OpenRouter key taken out of the base environment, a client's
// shell and commands kept until a reload replaces them, a reload that leaves the team
// instructions, and a team's instructions gone once it has none.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/sessions/session_settings.hpp"

namespace velk::sessions {
namespace {

// Each test fills a whole SessionManagerSettings here, varying only the shell and the key, hands
// it to SessionSettings and reads the result back through the launch getters. A setter changes one
// value and reconfigure() replaces the configured ones, so the tests alternate the two and check
// which value holds. The tests keep a launch as a copy, so it has to be fetched again after a
// change.
SessionManagerSettings configured(const std::string& shell, const std::string& key) {
    SessionManagerSettings s;
    s.claude_bin = "/opt/claude";
    s.default_pty_shell = shell;
    s.default_working_dir = "/srv/work";
    s.arguments = {"--verbose"};
    s.commands = {NodeCommand{"build", "make", {"-j2"}, true}};
    s.agent_detection = {AgentDetectionPattern{"claude", "^working"}};
    s.base_session_env = {{"PATH", "/usr/bin"}, {"OPENROUTER_API_KEY", key}};
    s.agents.codex.bin = "/opt/codex";
    return s;
}

TEST(SessionSettings, TheOpenRouterKeyLeavesTheBaseEnvironmentWhateverStartsFromIt) {
    // A key with spaces around it is kept exactly as given, spaces included, while one of spaces
    // alone counts as no key. Both must still vanish from the environment, which the exact
    // comparisons with a map holding only PATH prove.
    for (const auto& [value, kept] :
         std::vector<std::pair<std::string, std::optional<std::string>>>{{" sk-1 ", " sk-1 "}, {"  ", std::nullopt}}) {
        SessionSettings settings(configured("/bin/sh", value));
        EXPECT_EQ(settings.openrouter_key(), kept);
        EXPECT_EQ(settings.terminal_launch().base_env, (pty::EnvMap{{"PATH", "/usr/bin"}}));
        EXPECT_EQ(settings.agent_launch().base_env, (pty::EnvMap{{"PATH", "/usr/bin"}}));
        // A reload takes it from the new environment, or has none.
        settings.reconfigure(configured("/bin/sh", "sk-2"));
        // Holds in both rounds, so the reload supplies a key even where the first configuration
        // gave none.
        EXPECT_EQ(settings.openrouter_key(), "sk-2");
        EXPECT_FALSE(settings.terminal_launch().base_env.contains("OPENROUTER_API_KEY"));
        settings.set_openrouter_key(std::nullopt);
        EXPECT_FALSE(settings.openrouter_key());
    }
}

TEST(SessionSettings, WhatAClientSetsHoldsUntilAReloadWhichKeepsTheTeamInstructions) {
    SessionSettings settings(configured("/bin/sh", ""));
    auto launch = settings.terminal_launch();
    EXPECT_EQ(launch.default_shell, "/bin/sh");
    EXPECT_EQ(launch.claude_bin, "/opt/claude");
    EXPECT_EQ(launch.arguments, std::vector<std::string>{"--verbose"});
    ASSERT_EQ(launch.commands.size(), 1u);
    EXPECT_EQ(settings.default_working_dir(), "/srv/work");
    EXPECT_EQ(settings.agents().codex.bin, "/opt/codex");
    EXPECT_EQ(settings.agent_detection().size(), 1u);

    settings.set_default_pty_shell("/bin/zsh");
    // An empty list is a real setting, not a request to keep the configured command; the reload
    // below brings the count back to one.
    settings.set_commands({});
    const Uuid team = Uuid::new_v4(), other = Uuid::new_v4();
    // Only the first of the two texts is given, so asking with true finds it and asking with false
    // finds nothing.
    settings.set_team_instructions(team, "lead well", std::nullopt);
    launch = settings.terminal_launch();
    EXPECT_EQ(launch.default_shell, "/bin/zsh");
    EXPECT_TRUE(launch.commands.empty());
    EXPECT_EQ(settings.team_instructions(team, true), "lead well");
    EXPECT_FALSE(settings.team_instructions(team, false));
    EXPECT_FALSE(settings.team_instructions(other, true));

    auto reloaded = configured("/bin/bash", "");
    reloaded.claude_bin = "/usr/local/bin/claude";
    // A reload without a directory must clear the earlier "/srv/work" rather than let it linger.
    reloaded.default_working_dir.reset();
    settings.reconfigure(std::move(reloaded));
    // Fetched anew: the earlier copy would still show "/bin/zsh" and no commands.
    launch = settings.terminal_launch();
    EXPECT_EQ(launch.default_shell, "/bin/bash");
    EXPECT_EQ(launch.commands.size(), 1u);
    EXPECT_EQ(settings.agent_launch().claude_bin, "/usr/local/bin/claude");
    EXPECT_FALSE(settings.default_working_dir());
    EXPECT_EQ(settings.team_instructions(team, true), "lead well");

    // Neither role's: the team has none left.
    settings.set_team_instructions(team, std::nullopt, std::nullopt);
    // This same lookup gave "lead well" just before, even across the reload, so the empty answer
    // comes from the call that passed no text for either role.
    EXPECT_FALSE(settings.team_instructions(team, true));
}

}  // namespace
}  // namespace velk::sessions
