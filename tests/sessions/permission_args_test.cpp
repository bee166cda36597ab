/*
 * Checks which command-line flags a permission mode turns into for a given command name. The table
 * test runs the three modes for each name, and the two tests after it hold the neighbouring
 * helpers to the same table: the claude shortcut has to agree with the general function, and the
 * kind mapping has to yield the names the general function looks up.
 */
#include "daemon/sessions/permission_args.hpp"

#include <gtest/gtest.h>

namespace velk::sessions {
namespace {

using Args = std::vector<std::string>;

TEST(PermissionArgs, Table) {
    struct Case {
        std::string agent;
        Args bypass, accept_edits, plan;
    };
    // An empty list means that no flag is added and no error raised. So open_code gives nothing
    // while opencode gives --auto, and a caller that holds a kind has to turn it into a command
    // name first.
    const std::vector<Case> cases = {
        {"codex",
         {"--dangerously-bypass-approvals-and-sandbox"},
         {"--sandbox", "workspace-write"},
         {"--sandbox", "read-only"}},
        {"claude",
         {"--dangerously-skip-permissions"},
         {"--permission-mode", "acceptEdits"},
         {"--permission-mode", "plan"}},
        {"opencode", {"--auto"}, {"--auto"}, {"--agent", "plan", "--auto"}},
        {"openrouter",
         {"--velk-permission", "auto"},
         {"--velk-permission", "accept_edits"},
         {"--velk-permission", "plan"}},
        // Only exact command names count: no case folding, no agent kind names.
        {"Claude", {}, {}, {}},
        {"CODEX", {}, {}, {}},
        {"open_code", {}, {}, {}},
        {"open_router", {}, {}, {}},
        {"copilot", {}, {}, {}},
        {"llama", {}, {}, {}},
        {"custom", {}, {}, {}},
        {"", {}, {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(permission_args(PermissionMode::bypass, c.agent), c.bypass) << c.agent;
        EXPECT_EQ(permission_args(PermissionMode::accept_edits, c.agent), c.accept_edits) << c.agent;
        EXPECT_EQ(permission_args(PermissionMode::plan, c.agent), c.plan) << c.agent;
    }
}

TEST(PermissionArgs, ClaudeAloneMatchesTheGeneralTable) {
    for (auto mode : {PermissionMode::bypass, PermissionMode::accept_edits, PermissionMode::plan}) {
        EXPECT_EQ(claude_permission_args(mode), permission_args(mode, "claude"));
    }
}

TEST(PermissionArgs, AgentKindsMapToCommandNames) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"claude", "claude"},   {"codex", "codex"}, {"open_code", "opencode"}, {"open_router", "openrouter"},
        {"copilot", "copilot"}, {"llama", "llama"}, {"custom", "custom"},
    };
    // Two kinds change on the way, open_code and open_router; the other five come back as they
    // went in.
    for (const auto& [kind, name] : cases) EXPECT_EQ(agent_command_name_for_kind(kind), name);
}

}  // namespace
}  // namespace velk::sessions
