// Whatever layout of TOML the user's config.toml has, the daemon's writes leave every line of it
// where it stood: its first start (which adds its secrets, tables and commands) and a client's
// change that adds a table (OpenRouter, notes) go in place, even where the file ends with a
// table the daemon does not know and a closing comment, and nothing is written whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "daemon/config/config_file_records.hpp"
#include "daemon/config/daemon_config.hpp"
#include "support/test_support.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;

// toml-test's valid documents, as Debian's golang-github-burntsushi-toml-dev carries them.
const fs::path kTomlTestValid = "/usr/share/gocode/src/github.com/BurntSushi/toml/internal/toml-test/tests/valid";

constexpr const char* kUnknownEnd = "\n[velk_probe_plugin]\nnote = \"mine\"\n# the end\n";

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// Every line of `before` stands in `after`, in the same order.
::testing::AssertionResult lines_kept(const std::string& before, const std::string& after) {
    const auto old_lines = lines_of(before);
    const auto new_lines = lines_of(after);
    std::size_t at = 0;
    for (const auto& line : old_lines) {
        while (at < new_lines.size() && new_lines[at] != line) ++at;
        if (at == new_lines.size())
            return ::testing::AssertionFailure() << "the line `" << line << "` is gone or moved:\n" << after;
        ++at;
    }
    return ::testing::AssertionSuccess();
}

// The user's file through the daemon's first start and two client changes that each add a table;
// false (with the reason) when the daemon would not start on it at all.
bool kept_through_the_writes(const std::string& user_text, std::string& skipped) {
    try {
        (void)deserialize_daemon_config(user_text);
    } catch (const std::exception& e) {
        skipped = e.what();
        return false;
    }
    test::TempDir dir;
    const fs::path path = dir.path() / "config.toml";
    ConfigFileRecords records;
    const fs::path kept = dir.path() / "config.toml.bak";
    test::write_file(path, user_text);

    DaemonConfig config = load_config(records, path);
    std::string now = test::read_file(path);
    EXPECT_NE(now, user_text) << "the start wrote nothing";
    EXPECT_TRUE(lines_kept(user_text, now)) << "after the first start";
    EXPECT_FALSE(fs::exists(kept)) << "the first start wrote the file whole:\n" << now;

    const std::vector<std::function<void(DaemonConfig&)>> changes = {
        [](DaemonConfig& c) { c.openrouter = OpenRouterSection{"sk-or-layout"}; },
        [](DaemonConfig& c) {
            NotesSection notes;
            notes.enabled = true;
            notes.bucket = "vault";
            c.notes = notes;
        },
    };
    for (const auto& change : changes) {
        const std::string before = now;
        change(config);
        save_config(records, config, path);
        now = test::read_file(path);
        EXPECT_TRUE(lines_kept(before, now)) << "after a client's change";
        EXPECT_FALSE(fs::exists(kept)) << "a client's change wrote the file whole:\n" << now;
    }
    DaemonConfig reread = deserialize_daemon_config(now);
    EXPECT_EQ(reread.openrouter, config.openrouter);
    EXPECT_EQ(reread.notes, config.notes);
    EXPECT_EQ(reread.token, config.token);
    EXPECT_EQ(reread.cluster, config.cluster);
    return true;
}

struct Layout {
    std::string name;
    std::string text;
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

class UserLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(UserLayouts, KeepEveryLineThroughTheStartAndChangesThatAddTables) {
    std::string skipped;
    ASSERT_TRUE(kept_through_the_writes(GetParam().text + kUnknownEnd, skipped)) << skipped;
}

INSTANTIATE_TEST_SUITE_P(
    Files, UserLayouts,
    ::testing::Values(
        Layout{"Empty", ""}, Layout{"OnlyAComment", "# nothing yet"},
        Layout{"RootKeysWithComments", "bind = \"127.0.0.1\" # here\n# the port\nport = 9100\n"},
        Layout{"DottedKeys", "cluster.peer_port = 9300\nupdate.auto_check = false\nplugin.a.b = 1\n"},
        Layout{"InlineTables", "update = { auto_check = false }\nplugin = { a = 1, b = { c = [1, 2] } }\n"},
        Layout{"ArraysOfTables",
               "[[commands]]\nname = \"sh\"\nprogram = \"/bin/sh\"\n[[plugins]]\nname = \"x\"\n"
               "[[plugins.hooks]]\nrun = \"y\"\n"},
        Layout{"MultiLineStringsHoldingBracketsAndHashes",
               "display_name = \"\"\"\n[cluster]\n# not a comment\n\"\"\"\nnote = '''\n[[x]] # nor this\n'''\n"},
        Layout{"LiteralStrings", "claude_bin = '/opt/c l a u d e'\n[plugin]\npath = 'C:\\dir\\[x]'\n"},
        Layout{"Crlf", "port = 9100\r\n# c\r\n[cluster]\r\npeer_port = 9300\r\n[plugin]\r\nx = 1\r\n"},
        Layout{"CommentsAfterValuesAndHeaders",
               "[cluster] # mine\npeer_port = 9300 # free\n[update]   # checks\nauto_check = false#off\n"},
        Layout{"TablesOutOfOrder", "[tunnel]\nenabled = false\n[cluster]\npeer_port = 9300\n[env]\nA = \"1\"\n"},
        Layout{"SubtablesBeforeTheirParents", "[plugin.deep.er]\nx = 1\n[plugin.deep]\ny = 2\n[plugin]\nz = 3\n"},
        Layout{"KnownSubtableBeforeItsParent", "[agents.claude]\nbin = \"claude\"\n[agents]\n"},
        Layout{"NoNewlineAtTheEnd", "port = 9100\n[plugin]\nx = 1"},
        Layout{"TrailingWhitespaceAndBlankLines", "port = 9100   \n\n\n[plugin]  \nx = 1\t\n\n\n"}),
    [](const ::testing::TestParamInfo<Layout>& info) { return info.param.name; });

// A file whose lines end in CRLF keeps that ending in every line the daemon adds: the first
// start's secrets, tables and commands, and a client's change that adds a table.
TEST(CrlfLayout, TheLinesTheDaemonAddsEndInCrlfToo) {
    test::TempDir dir;
    const fs::path path = dir.path() / "config.toml";
    ConfigFileRecords records;
    test::write_file(path, "port = 9100\r\n# mine\r\n[cluster]\r\npeer_port = 9300\r\n[plugin]\r\nx = 1");
    auto bare_lf = [](const std::string& text) {
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (auto nl = text.find('\n'); nl != std::string::npos; start = nl + 1, nl = text.find('\n', start))
            if (nl == 0 || text[nl - 1] != '\r') lines.push_back(text.substr(start, nl - start));
        return lines;
    };
    DaemonConfig config = load_config(records, path);
    std::string now = test::read_file(path);
    EXPECT_GT(std::count(now.begin(), now.end(), '\n'), 10) << now;
    EXPECT_EQ(bare_lf(now), std::vector<std::string>{}) << now;
    config.openrouter = OpenRouterSection{"sk-or-crlf"};
    config.display_name = "crlf";
    save_config(records, config, path);
    now = test::read_file(path);
    EXPECT_EQ(bare_lf(now), std::vector<std::string>{}) << now;
    EXPECT_EQ(deserialize_daemon_config(now).openrouter, config.openrouter);
    EXPECT_FALSE(fs::exists(dir.path() / "config.toml.bak"));
}

// Every valid document of toml-test, with the unknown final table and closing comment.
TEST(TomlTestLayouts, KeepEveryLineThroughTheStartAndChangesThatAddTables) {
    std::error_code ec;
    if (!fs::is_directory(kTomlTestValid, ec))
        GTEST_SKIP() << "toml-test's documents are not installed (" << kTomlTestValid
                     << "): golang-github-burntsushi-toml-dev, which scripts/install-test-deps.sh installs";
    std::vector<fs::path> documents;
    for (const auto& entry : fs::recursive_directory_iterator(kTomlTestValid))
        if (entry.path().extension() == ".toml") documents.push_back(entry.path());
    std::sort(documents.begin(), documents.end());
    ASSERT_FALSE(documents.empty());
    std::vector<std::string> not_configurations;
    for (const auto& document : documents) {
        SCOPED_TRACE(document.lexically_relative(kTomlTestValid).string());
        std::string skipped;
        if (!kept_through_the_writes(test::read_file(document) + kUnknownEnd, skipped))
            not_configurations.push_back(document.lexically_relative(kTomlTestValid).string() + ": " + skipped);
    }
    // A document whose keys the daemon reads with another type is refused at the start: no layout
    // of it is ever edited.
    for (const auto& name : not_configurations) std::cout << "not a configuration: " << name << "\n";
}

}  // namespace
}  // namespace velk
