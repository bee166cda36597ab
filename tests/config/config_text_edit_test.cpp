// A save changes config.toml in place: the lines of the keys that changed, new keys at the end
// of their table, new tables at the end of the file, and every other byte as the user wrote it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "daemon/config/config_file_records.hpp"
#include "daemon/config/daemon_config.hpp"
#include "support/local_account.hpp"
#include "support/test_support.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;

struct EditCase {
    std::string name;
    std::string file;
    std::function<void(DaemonConfig&)> change;
    std::string expected;
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class SaveInPlace : public ::testing::TestWithParam<EditCase> {};

TEST_P(SaveInPlace, ChangesOnlyTheLinesOfWhatChanged) {
    const auto& c = GetParam();
    test::TempDir dir;
    const fs::path path = dir.path() / "config.toml";
    ConfigFileRecords records;
    test::write_file(path, c.file);
    DaemonConfig config = deserialize_daemon_config(c.file);
    c.change(config);
    save_config(records, config, path);
    const std::string saved = test::read_file(path);
    EXPECT_EQ(saved, c.expected);
    EXPECT_FALSE(fs::exists(dir.path() / "config.toml.bak"));
    // It reads as the record that was saved.
    DaemonConfig reread = deserialize_daemon_config(saved);
    reread.unknown_keys = config.unknown_keys;
    EXPECT_EQ(reread, config);
}

INSTANTIATE_TEST_SUITE_P(
    Files, SaveInPlace,
    ::testing::Values(
        EditCase{"AValueKeepsItsCommentAndItsLine",
                 "# mine\nport = 9100   # the client port\n\n# shells\ndefault_pty_shell = \"/bin/sh\"\n",
                 [](DaemonConfig& c) { c.port = 9200; },
                 "# mine\nport = 9200   # the client port\n\n# shells\ndefault_pty_shell = \"/bin/sh\"\n"},
        EditCase{"ANewKeyGoesAfterTheLastOfItsTable",
                 "port = 9100\n\n# about the cluster\n[cluster]\npeer_port = 9300 # free\n\n# the end\n",
                 [](DaemonConfig& c) {
                     c.token = "t";
                     c.cluster->display_name = "a";
                 },
                 "port = 9100\ntoken = \"t\"\n\n# about the cluster\n[cluster]\npeer_port = 9300 # free\n"
                 "display_name = \"a\"\n\n# the end\n"},
        EditCase{"RootKeysOfAFileWithoutAnyGoAboveTheCommentsOfTheFirstTable",
                 "# head\n\n# about the tunnel\n[tunnel]\nenabled = false\n", [](DaemonConfig& c) { c.token = "t"; },
                 "# head\n\ntoken = \"t\"\n\n# about the tunnel\n[tunnel]\nenabled = false\n"},
        EditCase{"AClearedSettingLosesItsLineAndNothingElse",
                 "port = 9100\n# who we are\ndisplay_name = \"x\" # shown\ntoken = \"t\"\n",
                 [](DaemonConfig& c) { c.display_name.reset(); }, "port = 9100\n# who we are\ntoken = \"t\"\n"},
        EditCase{"AMissingTableIsAddedAtTheEndOfAFileWithoutAFinalNewline", "port = 9100 # last",
                 [](DaemonConfig& c) { c.tunnel = TunnelSection{}; },
                 "port = 9100 # last\n\n[tunnel]\nenabled = false\n"},
        EditCase{"TheCommentsThatEndTheFileStayItsEnd", "port = 9100\n\n# the end\n",
                 [](DaemonConfig& c) {
                     c.tunnel = TunnelSection{};
                     c.token = "t";
                 },
                 "port = 9100\ntoken = \"t\"\n\n[tunnel]\nenabled = false\n\n# the end\n"},
        EditCase{"DottedKeysGrowAsDottedKeys", "cluster.peer_port = 9300 # dotted\n[tunnel]\nenabled = false\n",
                 [](DaemonConfig& c) { c.cluster->cluster_token = "ct"; },
                 "cluster.peer_port = 9300 # dotted\ncluster.cluster_token = \"ct\"\n[tunnel]\nenabled = false\n"},
        EditCase{"InlineTablesAreChangedInline", "update = { auto_check = false, token = \"x\" } # inline\n",
                 [](DaemonConfig& c) {
                     c.update->interval_secs = 60;
                     c.update->token.reset();
                     c.update->auto_check = true;
                 },
                 "update = { auto_check = true, interval_secs = 60 } # inline\n"},
        EditCase{"ATableOnlyDeeperHeadersImplyGetsAHeaderOfItsOwn", "[agents.claude] # mine\nbin = \"/opt/claude\"\n",
                 [](DaemonConfig& c) {
                     c.agents->claude.args = {"--x"};
                     c.models = ModelsSection{};
                     c.models->refresh_hours = 2;
                 },
                 "[agents.claude] # mine\nbin = \"/opt/claude\"\nargs = [\"--x\"]\n\n[models]\nrefresh_hours = 2\n"
                 "openrouter = true\n\n[models.extra]\n"},
        EditCase{"AKeyReadUnderAnotherNameKeepsThatName", "claude_extra_args = [\"-v\"] # old name\n",
                 [](DaemonConfig& c) { c.arguments = std::vector<std::string>{"-q"}; },
                 "claude_extra_args = [\"-q\"] # old name\n"},
        EditCase{"AListKeepsTheTextOfTheEntriesThatStay",
                 "[[commands]] # one\nname = \"a\"\nprogram = \"/bin/a\"\n\n"
                 "[[commands]] # two\nname = \"b\"\nprogram = \"/bin/b\"\n\n"
                 "[[commands]] # three\nname = \"c\" # see\nprogram = \"/bin/c\"\n# after c\n",
                 [](DaemonConfig& c) {
                     c.commands.erase(c.commands.begin() + 1);
                     c.commands[1].enabled = false;
                     c.commands.push_back(NodeCommand{"d", "/bin/d", {}, true});
                 },
                 "[[commands]] # one\nname = \"a\"\nprogram = \"/bin/a\"\n\n"
                 "[[commands]] # three\nname = \"c\" # see\nprogram = \"/bin/c\"\nenabled = false\n\n"
                 "[[commands]]\nname = \"d\"\nprogram = \"/bin/d\"\nargs = []\nenabled = true\n# after c\n"},
        EditCase{"AnEmptiedListIsWrittenEmpty",
                 "[notifications]\n# the patterns\n[[notifications.agent_detection]]\nname = \"x\"\n"
                 "working_title_regex = \"y\"\n",
                 [](DaemonConfig& c) { c.notifications->agent_detection.clear(); },
                 "[notifications]\nagent_detection = []\n# the patterns\n"},
        EditCase{"ASingleAdvertiseAddressBecomesTheListWhereItStood",
                 "[cluster]\nadvertise_address = \"10.0.0.1:9179\" # me\npeer_port = 9300\n",
                 [](DaemonConfig& c) {
                     c.cluster->advertise_addresses = {"10.0.0.1:9179"};
                     c.cluster->advertise_address.reset();
                 },
                 "[cluster]\nadvertise_addresses = [\"10.0.0.1:9179\"] # me\npeer_port = 9300\n"}),
    [](const ::testing::TestParamInfo<EditCase>& info) { return info.param.name; });

// A key the daemon did not change keeps what the file says, though the daemon has not read it
// yet; the key it changed takes its value.
TEST(SaveInPlace, AnEditTheDaemonHasNotReadStays) {
    test::TempDir dir;
    const fs::path path = dir.path() / "config.toml";
    ConfigFileRecords records;
    DaemonConfig running = deserialize_daemon_config("port = 9100\ndisplay_name = \"a\"\n");
    test::write_file(path, "port = 9100\ndisplay_name = \"a\"\n");
    save_config(records, running, path);
    test::write_file(path, "port = 9444 # just typed\ndisplay_name = \"a\"\n");
    running.display_name = "b";
    save_config(records, running, path);
    EXPECT_EQ(test::read_file(path), "port = 9444 # just typed\ndisplay_name = \"b\"\n");
}

// Two daemons of one process (or a daemon and a command) keep their own records of one file:
// what the other read or wrote there is, to a daemon's next save, an edit it has not read, and
// stays. With one record between them the daemon takes the other's port for its own change
// and writes its old one back.
TEST(SaveInPlace, WhatAnotherRecordReadOrWroteIsAnEditThatStays) {
    const struct {
        const char* name;
        std::function<void(ConfigFileRecords&, const fs::path&)> other;
    } cases[] = {
        {"the other's save",
         [](ConfigFileRecords& other, const fs::path& path) {
             DaemonConfig c = load_config(other, path);
             c.port = 9444;
             save_config(other, c, path);
         }},
        {"an edit the other reloaded",
         [](ConfigFileRecords& other, const fs::path& path) {
             std::string text = test::read_file(path);
             const auto at = text.find("\nport = ");
             ASSERT_NE(at, std::string::npos) << text;
             text.replace(at + 1, text.find('\n', at + 1) - at - 1, "port = 9444");
             test::write_file(path, text);
             (void)reload_config(other, path);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path path = dir.path() / "config.toml";
        ConfigFileRecords own;
        ConfigFileRecords other;
        DaemonConfig running = load_config(own, path);
        ASSERT_NE(running.port, 9444);
        c.other(other, path);
        running.display_name = "mine";
        save_config(own, running, path);
        const DaemonConfig saved = deserialize_daemon_config(test::read_file(path));
        EXPECT_EQ(saved.port, 9444);
        EXPECT_EQ(saved.display_name, "mine");
    }
}

// What does not parse is not written: the user's text stays byte for byte, and the error names
// the file and what is wrong in it.
TEST(SaveInPlace, AFileThatDoesNotParseIsLeftAsItIs) {
    test::TempDir dir;
    const fs::path path = dir.path() / "config.toml";
    ConfigFileRecords records;
    const std::string half = "port = 9100\n[my_new_section]\nhalf = \"edit\n";
    test::write_file(path, half);
    DaemonConfig c;
    c.port = 9200;
    try {
        save_config(records, c, path);
        FAIL() << "a file that does not parse was written";
    } catch (const Error& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("config file " + path.string() + " does not parse, so the change was not written", 0), 0u)
            << what;
        EXPECT_NE(what.find("TOML parse error at line 3"), std::string::npos) << what;
    }
    EXPECT_EQ(test::read_file(path), half);
    EXPECT_FALSE(fs::exists(dir.path() / "config.toml.tmp"));
}

// A change that cannot be made in place (a table the record drops, holding a key no record
// knows) writes the file whole, and the text it replaces is kept beside it.
TEST(SaveInPlace, WhatCannotBeChangedInPlaceIsWrittenWholeAndTheOldTextKept) {
    test::TempDir dir;
    const fs::path path = dir.path() / "config.toml";
    ConfigFileRecords records;
    const std::string before = "port = 9100\n[cluster]\npeer_port = 9300\nmy_note = 1 # mine\n";
    test::write_file(path, before);
    DaemonConfig c = deserialize_daemon_config(before);
    c.cluster.reset();
    save_config(records, c, path);
    EXPECT_EQ(test::read_file(dir.path() / "config.toml.bak"), before);
    DaemonConfig reread = deserialize_daemon_config(test::read_file(path));
    EXPECT_FALSE(reread.cluster);
    EXPECT_EQ(reread.port, 9100);
}

// The file holds secrets: after any save, in place or whole with the previous text kept beside
// it, its owner keeps its permissions and its group and others have none. A temporary file left
// behind (which another account may hold open) is never written into.
TEST(SaveInPlace, NoSaveLeavesTheFileOrItsKeptTextOpenToOthers) {
    const struct {
        mode_t before, after;
    } modes[] = {{0644, 0600}, {0640, 0600}, {0604, 0600}, {0600, 0600}, {0700, 0700}, {0400, 0600}, {0666, 0600}};
    const std::string before = "port = 9100\n[cluster]\npeer_port = 9300\nmy_note = 1 # mine\n";
    for (const bool whole : {false, true}) {
        for (const auto& m : modes) {
            SCOPED_TRACE(std::string(whole ? "written whole" : "in place") + ", mode 0" + std::to_string(m.before));
            test::TempDir dir;
            const fs::path path = dir.path() / "config.toml";
            ConfigFileRecords records;
            const fs::path temp = dir.path() / "config.toml.tmp";
            test::write_file(path, before);
            fs::permissions(path, fs::perms(m.before));
            test::write_file(temp, "stale");
            fs::permissions(temp, fs::perms(0666));
            std::ifstream held(temp);
            DaemonConfig c = deserialize_daemon_config(before);
            if (whole)
                c.cluster.reset();
            else
                c.port = 9101;
            save_config(records, c, path);
            EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(m.after));
            EXPECT_EQ(fs::exists(dir.path() / "config.toml.bak"), whole);
            if (whole)
                EXPECT_EQ(fs::status(dir.path() / "config.toml.bak").permissions() & fs::perms::all,
                          fs::perms(m.after));
            EXPECT_FALSE(fs::exists(temp));
            std::string seen;
            std::getline(held, seen);
            EXPECT_EQ(seen, "stale");
        }
    }
}

// As root, the file of another account stays that account's, private to it.
TEST(SaveInPlace, TheFileAndItsKeptTextKeepTheirOwner) {
    std::string why;
    auto account = test::LocalAccount::create("cfgsave", why);
    if (!account) GTEST_SKIP() << why;
    test::TempDir dir;
    const fs::path path = dir.path() / "config.toml";
    ConfigFileRecords records;
    const std::string before = "port = 9100\n[cluster]\npeer_port = 9300\nmy_note = 1 # mine\n";
    test::write_file(path, before);
    ASSERT_EQ(::chown(path.c_str(), account->uid(), account->gid()), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    DaemonConfig c = deserialize_daemon_config(before);
    c.cluster.reset();
    save_config(records, c, path);
    for (const fs::path& file : {path, dir.path() / "config.toml.bak"}) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_uid, account->uid()) << file;
        EXPECT_EQ(st.st_gid, account->gid()) << file;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }
}

}  // namespace
}  // namespace velk
