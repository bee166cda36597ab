/*
 * Checks how a terminal's child gets its id, environment and command text, and how a session
 * launch settles directory, variables and size. Most tests feed literal inputs and compare whole
 * results, so an extra variable fails as surely as a missing one. Two depend on the running
 * process instead: one reads the pid and a process-wide name counter, the other edits the
 * process's own variables with setenv, so neither can share its moment with another thread doing
 * the same.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "daemon/pty/pty_env.hpp"
#include "daemon/sessions/launch_env.hpp"

namespace velk::pty {
namespace {

TEST(PtyEnv, WorkloadIdPrefersPeloraThenVelkAndWorkloadThenSessionThenReap) {
    struct Case {
        EnvMap env;
        std::string expected;
    };
    // The third row holds both ids and expects "s": the reap id counts only when no session id is
    // present.
    const std::vector<Case> cases = {
        {{{"PELORA_WORKLOAD_ID", "p"}, {"VELK_WORKLOAD_ID", "v"}}, "p"},
        {{{"VELK_SESSION_ID", "s"}}, "s"},
        {{{"VELK_REAP_ID", "r"}, {"VELK_SESSION_ID", "s"}}, "s"},
        {{{"VELK_REAP_ID", "r"}}, "r"},
    };
    for (const auto& c : cases) EXPECT_EQ(pty_workload_id(c.env), c.expected);
}

TEST(PtyEnv, UniqueNamesCountUpPerProcess) {
    std::string prefix = "pty-" + std::to_string(::getpid()) + "-";
    // An empty map offers no id, so this call falls back to a generated name and uses up one
    // count.
    auto a = pty_workload_id({});
    auto b = unique_pty_name();
    ASSERT_TRUE(a.starts_with(prefix));
    ASSERT_TRUE(b.starts_with(prefix));
    // The count is compared as a number relative to the first name, because earlier calls in the
    // process may already have advanced it.
    EXPECT_EQ(std::stoull(b.substr(prefix.size())), std::stoull(a.substr(prefix.size())) + 1);
}

TEST(PtyEnv, AliasMirrorsPrefixesWithPeloraWinning) {
    EnvMap in = {{"PELORA_WORKLOAD_ID", "p"},
                 {"VELK_WORKLOAD_ID", "v"},
                 {"VELK_SESSION_ID", "s"},
                 {"PELORA_ONLY", "o"},
                 {"OTHER", "x"}};
    // "v" gives way to "p" under the shared name, a variable with one prefix gains its twin, and
    // OTHER passes through without one.
    EnvMap expected = {{"PELORA_WORKLOAD_ID", "p"},
                       {"VELK_WORKLOAD_ID", "p"},
                       {"VELK_SESSION_ID", "s"},
                       {"PELORA_SESSION_ID", "s"},
                       {"PELORA_ONLY", "o"},
                       {"VELK_ONLY", "o"},
                       {"OTHER", "x"}};
    EXPECT_EQ(alias_session_env(in), expected);
}

TEST(PtyEnv, ChildEnvironmentStripsInheritedAndAddsTerminalDefaults) {
    std::vector<std::string> inherited = {"PATH=/bin", "TERM=dumb", "CLAUDECODE=1", "SPDLOG_LEVEL=debug", "HOME=/root"};
    struct Case {
        EnvMap session;
        std::vector<std::string> expected;
    };
    // Vector equality also fixes the order, by name in byte order: CLAUDECODE precedes
    // CLAUDE_CODE_FORCE_SYNC_OUTPUT since 'C' is below '_'. Stripping touches inherited values
    // only, so CLAUDECODE=yes from the session survives.
    const std::vector<Case> cases = {
        {{}, {"CLAUDE_CODE_FORCE_SYNC_OUTPUT=1", "HOME=/root", "PATH=/bin", "TERM=xterm-256color"}},
        {{{"TERM", "vt100"}, {"CLAUDECODE", "yes"}, {"CLAUDE_CODE_FORCE_SYNC_OUTPUT", "0"}},
         {"CLAUDECODE=yes", "CLAUDE_CODE_FORCE_SYNC_OUTPUT=0", "HOME=/root", "PATH=/bin", "TERM=vt100"}},
        {{{"VELK_X", "1"}, {"PATH", "/custom"}},
         {"CLAUDE_CODE_FORCE_SYNC_OUTPUT=1", "HOME=/root", "PATH=/custom", "PELORA_X=1", "TERM=xterm-256color",
          "VELK_X=1"}},
    };
    for (const auto& c : cases) EXPECT_EQ(build_child_environment(inherited, c.session), c.expected);
}

// The daemon's own environment is parsed once, and again once it has changed.
TEST(PtyEnv, ChildEnvironmentFollowsChangesToTheDaemonsOwn) {
    const EnvMap session = {{"VELK_X", "1"}};
    ::setenv("VELK_TEST_INHERITED", "first", 1);
    // This first call makes the parse happen while "first" is set, so the later calls must notice
    // a changed value and then a removal.
    EXPECT_EQ(build_child_environment(session), build_child_environment(current_environment(), session));
    ::setenv("VELK_TEST_INHERITED", "second", 1);
    auto env = build_child_environment(session);
    EXPECT_EQ(env, build_child_environment(current_environment(), session));
    ::unsetenv("VELK_TEST_INHERITED");
    EXPECT_NE(std::find(env.begin(), env.end(), "VELK_TEST_INHERITED=second"), env.end());
    env = build_child_environment(session);
    // Matches on the name alone, so a leftover of either value would fail.
    EXPECT_EQ(std::find_if(env.begin(), env.end(), [](const auto& e) { return e.starts_with("VELK_TEST_INHERITED="); }),
              env.end());
}

TEST(PtyEnv, FullCommandText) {
    EXPECT_EQ(full_command_text("sh", {}), "sh");
    // Arguments are joined by single spaces without quoting, so the text cannot be split back into
    // the same arguments.
    EXPECT_EQ(full_command_text("sh", {"-c", "echo a b"}), "sh -c echo a b");
}

TEST(LaunchEnv, WorkingDirectoryDefaults) {
    std::optional<std::string> def = "/srv/work";
    // Only exactly "" or "." takes the default; "./" and " ." come back untrimmed and
    // unnormalized.
    EXPECT_EQ(sessions::resolve_working_dir("", def), "/srv/work");
    EXPECT_EQ(sessions::resolve_working_dir(".", def), "/srv/work");
    EXPECT_EQ(sessions::resolve_working_dir("./", def), "./");
    EXPECT_EQ(sessions::resolve_working_dir(" .", def), " .");
    EXPECT_EQ(sessions::resolve_working_dir(".", std::nullopt), ".");
}

TEST(LaunchEnv, LaterSourcesWinAndIdsAreSet) {
    EnvMap base = {{"A", "base"}, {"VELK_TOKEN", "t0"}};
    EnvMap team = {{"A", "team"}, {"VELK_TEAM_ID", "team-1"}};
    EnvMap extra = {{"VELK_SESSION_ID", "other"}, {"VELK_REAP_ID", "ignored"}, {"VELK_TOKEN", "t1"}};
    auto env = sessions::build_launch_env(base, &team, &extra, "sid");
    EXPECT_EQ(env.at("A"), "team");
    EXPECT_EQ(env.at("VELK_TOKEN"), "t1");
    EXPECT_EQ(env.at("VELK_SESSION_ID"), "other");
    // Unlike the session id, which the extra map may override, the reap id ends up as the launch's
    // own id.
    EXPECT_EQ(env.at("VELK_REAP_ID"), "sid");
    auto plain = sessions::build_launch_env(base, nullptr, nullptr, "sid");
    EXPECT_EQ(plain.at("VELK_SESSION_ID"), "sid");
}

TEST(LaunchEnv, SizeDefaultsTo80By24AndPassesZeroOn) {
    auto d = sessions::launch_size(std::nullopt, std::nullopt);
    EXPECT_EQ(d.cols, 80);
    EXPECT_EQ(d.rows, 24);
    // A zero inside the optional is a given value; only an empty optional takes the default.
    auto z = sessions::launch_size(std::uint16_t{0}, std::uint16_t{50});
    EXPECT_EQ(z.cols, 0);
    EXPECT_EQ(z.rows, 50);
}

}  // namespace
}  // namespace velk::pty
