#include "daemon/sessions/command_line.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace velk::sessions {
namespace {

using Words = std::vector<std::string>;

TEST(SplitShellWords, Table) {
    struct Case {
        std::string text;
        Words words;
    };
    const std::vector<Case> cases = {
        {"", {}},
        {"a \"b c\" 'd e' f\\ g", {"a", "b c", "d e", "f g"}},
        {"\"\"", {""}},
        {"''", {""}},
        {"\"x\\\"y\"", {"x\"y"}},
        {"\"x\\ny\"", {"x\\ny"}},
        {"\"a\\\\b\"", {"a\\b"}},
        {"it's", {"its"}},
        {"\"open quote runs on", {"open quote runs on"}},
        {"abc\\", {"abc\\"}},
        {"abc \\", {"abc"}},
        {"a'b c'd", {"ab cd"}},
        {"'lit\\eral'", {"lit\\eral"}},
        {"  many   blanks\there\n", {"many", "blanks", "here"}},
        {"x\u00A0y\u3000z", {"x", "y", "z"}},
        {"C:\\bin\\tool.exe -x", {"C:bintool.exe", "-x"}},
        {"'C:\\bin\\tool.exe' -x", {"C:\\bin\\tool.exe", "-x"}},
        {"caf\u00e9 \u20ac", {"caf\u00e9", "\u20ac"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_shell_words(c.text), c.words) << c.text;
}

TEST(SplitCommandLine, TrimsAndKeepsAnExistingFilePathWhole) {
    EXPECT_EQ(split_command_line(" \t "), Words{});
    EXPECT_EQ(split_command_line("claude  --model x"), (Words{"claude", "--model", "x"}));
    EXPECT_EQ(split_command_line("\u2003claude\u2003"), Words{"claude"});

    test::TempDir dir;
    auto program = dir.path() / "my tool";
    test::write_file(program, "#!/bin/sh\n");
    EXPECT_EQ(split_command_line(" " + program.string() + " "), Words{program.string()});
    // A directory with blanks is no program: it is split like any text.
    std::filesystem::create_directory(dir.path() / "a dir");
    EXPECT_EQ(split_command_line((dir.path() / "a dir").string()).size(), 2u);
}

TEST(ProgramStem, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"claude", "claude"},        {"/usr/bin/claude", "claude"}, {"claude.cmd", "claude"},
        {"tool.tar.gz", "tool.tar"}, {".bashrc", ".bashrc"},        {"/opt/x/", "/opt/x/"},
    };
    for (const auto& [program, stem] : cases) EXPECT_EQ(program_stem(program), stem) << program;
}

TEST(IsClaudeProgram, Table) {
    struct Case {
        std::string program, claude_bin;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"claude", "claude", true},
        {"/opt/tools/CLAUDE.EXE", "claude", true},
        {"claude.cmd", "/usr/bin/claude", true},
        {"Claude.EXE", "x", true},
        {"claude-code", "claude", false},
        {"my-agent", "my-agent", true},
        {"claudex", "claude", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_claude_program(c.program, c.claude_bin), c.expected) << c.program;
}

TEST(DetectAgentLoginCommand, Table) {
    struct Case {
        std::string program;
        Words args;
        std::optional<LoginProvider> expected;
    };
    const std::vector<Case> cases = {
        {"codex", {"login"}, LoginProvider::codex},
        {"codex", {"login", "status"}, LoginProvider::codex},
        {"/usr/local/bin/claude", {"auth", "login"}, LoginProvider::claude},
        {"claude", {"login"}, std::nullopt},
        {"Claude", {"auth", "login"}, std::nullopt},
        {"/opt/opencode.bin", {"auth", "login"}, LoginProvider::open_code},
        {"opencode", {"auth"}, std::nullopt},
        {"codex", {}, std::nullopt},
        {"sh", {"auth", "login"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_agent_login_command(c.program, c.args), c.expected) << c.program;
}

}  // namespace
}  // namespace velk::sessions
