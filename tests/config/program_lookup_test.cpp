/*
 * Checks how programs are found and how the settings in force are worked out from a DaemonConfig.
 * The fixture puts a directory of small scripts in place of PATH, so lookups by bare name depend
 * on what each test installed and not on the machine. The later tests build a config in steps,
 * changing one source at a time, to show which source wins when several give a value.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "daemon/config/effective_settings.hpp"
#include "daemon/config/program_lookup.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// PATH pointing at a directory of our own programs for the duration of a test.
class ProgramLookup : public ::testing::Test {
protected:
    // Returns the full path, the form in which a lookup reports its result. With executable false
    // the file exists but has mode 0644, so a PATH search has to pass over it.
    std::string install(const std::string& name, bool executable = true) {
        fs::path p = bin_.path() / name;
        write_file(p, "#!/bin/sh\n");
        ::chmod(p.c_str(), executable ? 0755 : 0644);
        return p.string();
    }

    TempDir bin_;
    // Has to stay below bin_: members are built in the order they are declared, and this
    // initializer reads bin_'s path.
    test::ScopedEnv env_{{"PATH", bin_.path().string()}, {"OPENROUTER_API_KEY", std::nullopt}};
};

TEST_F(ProgramLookup, CandidatesComeFirstThenPath) {
    std::string on_path = install("tool");
    TempDir other;
    // The missing candidate is skipped and the next one wins, although "tool" is on PATH as well.
    EXPECT_EQ(find_executable("tool", {(other.path() / "missing").string(), other.path().string()}),
              other.path().string());  // an existing directory counts
    EXPECT_EQ(find_executable("tool"), on_path);
    install("plain", false);
    EXPECT_EQ(find_executable("plain"), std::nullopt);
    EXPECT_EQ(find_executable("absent"), std::nullopt);
}

TEST_F(ProgramLookup, DefaultCommandsAreTheProgramsFoundInTableOrder) {
    // Installed in the reverse of the expected order, so the result can't simply follow the order
    // of creation.
    std::string claude = install("claude");
    std::string zsh = install("zsh");
    std::string bash = install("bash");
    auto commands = detect_shell_commands();
    ASSERT_EQ(commands.size(), 3u);
    EXPECT_EQ(commands[0], (NodeCommand{"Bash", bash, {}, true}));
    EXPECT_EQ(commands[1], (NodeCommand{"Zsh", zsh, {}, true}));
    EXPECT_EQ(commands[2], (NodeCommand{"Claude agent", claude, {}, true}));
}

TEST_F(ProgramLookup, ClaudeCommandResolution) {
    // Nothing is installed yet, so the bare name resolves to nothing.
    EXPECT_EQ(resolve_claude_bin("claude"), std::nullopt);
    std::string claude = install("claude");
    EXPECT_EQ(resolve_claude_bin("claude")->program, claude);  // bare name: looked up
    TempDir elsewhere;
    std::string custom = (elsewhere.path() / "my-claude").string();
    write_file(custom, "");
    // A full path is kept as given, though it is not on PATH and its file name is not claude.
    EXPECT_EQ(*resolve_claude_bin(custom), (NodeCommand{"Claude agent", custom, {}, true}));

    // The program's file name decides, without regard to case or the .exe ending; a disabled entry
    // counts too. The display name doesn't, as the last check shows.
    EXPECT_TRUE(has_claude_command({NodeCommand{"x", "C:/tools/CLAUDE.EXE", {}, false}}));
    EXPECT_TRUE(has_claude_command({NodeCommand{"x", "/usr/bin/claude", {}, true}}));
    EXPECT_FALSE(has_claude_command({NodeCommand{"claude", "/usr/bin/bash", {}, true}}));
}

TEST(ProgramLookupRules, LaunchableExtensions) {
    for (const char* yes : {"a.exe", "b.EXE", "c.Cmd", "d.bat", "e.com", "dir/f.exe"}) {
        EXPECT_TRUE(has_launchable_extension(yes)) << yes;
    }
    // ".exe" alone is a name without an extension, and only the last extension counts, so
    // "tool.exe.txt" is out.
    for (const char* no : {".exe", "tool.exe.txt", "claude", "a.exes", "a."}) {
        EXPECT_FALSE(has_launchable_extension(no)) << no;
    }
}

TEST(ProgramLookupRules, OnlyMissingAbsoluteProgramsArePruned) {
    test::LogCapture log;
    // True means the command is kept. "pwsh" and "bin/tool" are not absolute, so they stay without
    // having to exist.
    EXPECT_TRUE(prune_stale_commands({"p", "pwsh", {}, true}));
    EXPECT_TRUE(prune_stale_commands({"r", "bin/tool", {}, true}));
    EXPECT_TRUE(prune_stale_commands({"s", "/bin/sh", {}, true}));
    EXPECT_FALSE(prune_stale_commands({"gone", "/nonexistent/velk/tool", {}, true}));
    EXPECT_EQ(log.count("removing stale command - binary no longer exists"), 1u);
}

TEST_F(ProgramLookup, EffectiveAgentsWithoutSectionComeFromTheRootKeys) {
    install("claude");
    install("gh");
    DaemonConfig c;
    c.claude_bin = "claude";
    AgentsSection a = effective_agents(c);
    EXPECT_EQ(a.claude.bin, "claude");  // the root value, not the lookup result
    EXPECT_EQ(a.copilot.bin, (bin_.path() / "gh").string());
    EXPECT_EQ(a.copilot.args, std::vector<std::string>{"copilot"});
    // No ollama is installed in bin_, and the plain name stands.
    EXPECT_EQ(a.llama.bin, "ollama");
    EXPECT_EQ(a.llama.args, (std::vector<std::string>{"run", "llama3"}));

    // The root arguments go to the claude entry.
    c.arguments = std::vector<std::string>{"--root"};
    EXPECT_EQ(effective_agents(c).claude.args, std::vector<std::string>{"--root"});
}

TEST_F(ProgramLookup, EffectiveClaudeEntry) {
    std::string found = install("claude");
    DaemonConfig c;
    c.claude_bin = "/opt/other/claude";
    c.agents = AgentsSection{};
    c.agents->claude = {"/custom/claude", {}, {}};
    EXPECT_EQ(effective_agents(c).claude.bin, "/custom/claude");
    c.agents->claude.bin = found;  // equal to the lookup result: the root value wins
    EXPECT_EQ(effective_agents(c).claude.bin, "/opt/other/claude");

    // The section's own arguments come before the root ones.
    c.agents->claude.args = {"--section"};
    c.arguments = std::vector<std::string>{"--root"};
    EXPECT_EQ(effective_agents(c).claude.args, std::vector<std::string>{"--section"});

    c.agents->claude.args.clear();
    c.arguments.reset();
    // With neither section nor root arguments, the commands are searched: the first entry is
    // disabled, the second matches whatever its case, and its "A" is taken before "B".
    c.commands = {{"claude", "x", {"--disabled"}, false}, {"Claude", "x", {"A"}, true}, {"claude", "x", {"B"}, true}};
    EXPECT_EQ(effective_agents(c).claude.args, std::vector<std::string>{"A"});
    // An empty list in the matching entry is an answer too; the search doesn't go on to "B".
    c.commands[1].args.clear();
    EXPECT_TRUE(effective_agents(c).claude.args.empty());
}

TEST_F(ProgramLookup, OpenRouterKeyInForce) {
    DaemonConfig c;
    EXPECT_EQ(openrouter_key_in_force(c), std::nullopt);
    ::setenv("OPENROUTER_API_KEY", "from-process", 1);
    EXPECT_EQ(openrouter_key_in_force(c), "from-process");
    c.env["OPENROUTER_API_KEY"] = " from-env-table ";
    // Sources in rising order of precedence: process environment, env table, openrouter section.
    // The value keeps its outer blanks.
    EXPECT_EQ(openrouter_key_in_force(c), " from-env-table ");
    c.openrouter = OpenRouterSection{"   "};
    EXPECT_EQ(openrouter_key_in_force(c), " from-env-table ");  // blank counts as none
    c.openrouter->api_key = "configured";
    EXPECT_EQ(openrouter_key_in_force(c), "configured");
}

TEST(EffectiveSettings, ModelsAndRelayDefaults) {
    DaemonConfig c;
    EXPECT_EQ(effective_models(c), ModelsSection{});
    // No tunnel section gives no relay at all, while a section with a blank URL gives the default
    // one.
    EXPECT_EQ(effective_relay_url(std::optional<TunnelSection>{}), std::nullopt);
    TunnelSection t;
    t.relay_url = "   ";
    EXPECT_EQ(effective_relay_url(t), std::string(kDefaultRelayUrl));
    t.relay_url = "https://relay.example:8443";
    EXPECT_EQ(effective_relay_url(t), "https://relay.example:8443");
}

}  // namespace
}  // namespace velk
