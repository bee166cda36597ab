#include "daemon/sessions/command_resolution.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace velk::sessions {
namespace {

using Words = std::vector<std::string>;

struct Entry {  // same shape as the configuration's command record
    std::string name;
    std::string program;
    Words args;
    bool enabled = true;
};

struct Case {
    const char* label;
    std::optional<std::string> command;
    std::optional<Words> request_args;
    std::vector<Entry> registry;
    std::string claude_bin;
    Words defaults;
    std::string program;
    Words args;
};

TEST(ResolvePtyCommand, Table) {
    const std::vector<Entry> registry = {
        {"pwsh", "/usr/bin/pwsh", {"-NoLogo"}},
        {"off", "/bin/off", {"-x"}, false},
        {"py", "python3", {"-q"}},
    };
    const std::vector<Case> cases = {
        {"no command runs the agent binary",
         std::nullopt,
         Words{"--x"},
         registry,
         "claude --fast",
         {"--verbose"},
         "claude",
         {"--fast", "--x", "--verbose"}},
        {"registry by name", "pwsh", std::nullopt, registry, "claude", {}, "/usr/bin/pwsh", {"-NoLogo"}},
        {"registry by program", "python3", std::nullopt, registry, "claude", {}, "python3", {"-q"}},
        {"request args replace entry args, even empty", "pwsh", Words{}, registry, "claude", {}, "/usr/bin/pwsh", {}},
        {"disabled entry is parsed", "off", std::nullopt, registry, "claude", {}, "off", {}},
        {"case differs: no match", "PWSH", std::nullopt, registry, "claude", {}, "PWSH", {}},
        {"blanks around: no match", " pwsh", std::nullopt, registry, "claude", {}, "pwsh", {}},
        {"parsed words then request args", "ls -l", Words{"/tmp"}, registry, "claude", {}, "ls", {"-l", "/tmp"}},
        {"claude substituted by the binary",
         "claude --resume",
         std::nullopt,
         {},
         "/opt/claude/bin/claude",
         {"--verbose"},
         "/opt/claude/bin/claude",
         {"--resume", "--verbose"}},
        {"claude equal to the binary", "claude", std::nullopt, {}, "claude", {"--verbose"}, "claude", {"--verbose"}},
        {"default already present",
         "claude --verbose",
         std::nullopt,
         {},
         "claude",
         {"--verbose", "--verbose", "-y"},
         "claude",
         {"--verbose", "-y"}},
        {"registry entry that is the agent gets defaults",
         "claude",
         std::nullopt,
         {{"claude", "claude", {"-a"}}},
         "claude",
         {"--verbose"},
         "claude",
         {"-a", "--verbose"}},
        {"claude binary with words", "CLAUDE.EXE -p", std::nullopt, {}, "npx claude", {}, "npx", {"claude", "-p"}},
    };
    for (const auto& c : cases) {
        auto r = resolve_pty_command(c.command, c.request_args, c.registry, c.claude_bin, c.defaults);
        EXPECT_EQ(r.program, c.program) << c.label;
        EXPECT_EQ(r.args, c.args) << c.label;
    }
}

TEST(ResolvePtyCommand, Errors) {
    const std::vector<Entry> none;
    auto message = [&](std::optional<std::string> cmd, std::string bin) {
        try {
            resolve_pty_command(cmd, std::nullopt, none, bin, {});
        } catch (const Error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message(std::nullopt, "  "), "no default PTY shell or claude binary configured");
    EXPECT_EQ(message(std::string(""), "claude"), "command is empty");
    EXPECT_EQ(message(std::string(" \t"), "claude"), "command is empty");
}

TEST(ResolvePtyCommand, AgentBinaryPathWithBlanksStaysWhole) {
    test::TempDir dir;
    auto bin = (dir.path() / "agent dir" / "claude").string();
    std::filesystem::create_directories(dir.path() / "agent dir");
    test::write_file(bin, "");
    auto r = resolve_pty_command<Entry>(std::string("claude -c"), std::nullopt, {}, bin, {});
    EXPECT_EQ(r.program, bin);
    EXPECT_EQ(r.args, Words{"-c"});
}

}  // namespace
}  // namespace velk::sessions
