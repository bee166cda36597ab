/*
 * Follows config.toml through its life: created with generated secrets on the first load, repaired
 * or migrated on later loads, written back by saves, and kept private to its owner. Most cases put
 * a small TOML text in a temporary directory, load it, and then look at three results together:
 * the returned config, the file on disk and the captured log. A load may therefore write, but only
 * when it changed something, and a file that fails to parse is left as it was. The remaining cases
 * cover finding the config path and deriving the data directory from it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <sstream>

#include "daemon/config/config_file_records.hpp"
#include "daemon/config/config_paths.hpp"
#include "daemon/config/daemon_config.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "util/error.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

using test::LogCapture;

// regex_match has to cover the whole string, so longer text that merely contains 64 hex digits
// fails, as do upper-case digits.
bool is_hex64(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{64}")); }

class ConfigFile : public ::testing::Test {
protected:
    TempDir dir;
    fs::path path = dir.path() / "config.toml";
    // One instance serves all loads and saves of a case, so a later call works with whatever an
    // earlier one recorded.
    ConfigFileRecords records;
};

TEST_F(ConfigFile, FirstLoadCreatesAPrivateFileWithGeneratedSecrets) {
    LogCapture log;
    DaemonConfig c = load_config(records, path);
    ASSERT_TRUE(fs::exists(path));
    // The mask keeps the nine permission bits, so the comparison demands exactly 0600 and ignores
    // set-id and sticky bits.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(dir.path() / "config.toml.tmp"));
    ASSERT_TRUE(c.token && c.ssh_secret_key && c.cluster && c.tunnel);
    EXPECT_TRUE(is_hex64(*c.token));
    EXPECT_TRUE(is_hex64(*c.ssh_secret_key));
    EXPECT_TRUE(is_hex64(c.cluster->cluster_token));
    // The two tokens must be generated separately; reusing one value would let a client token pass
    // as the cluster's.
    EXPECT_NE(*c.token, c.cluster->cluster_token);
    ASSERT_TRUE(c.cluster->node_id);
    EXPECT_FALSE(c.cluster->node_id->is_nil());
    EXPECT_EQ(c.cluster->peer_port, 9179);
    EXPECT_EQ(*c.tunnel, TunnelSection{});
    EXPECT_EQ(c.bind, "0.0.0.0");
    EXPECT_EQ(c.port, 9178);
    EXPECT_TRUE(c.claude_command_seeded);
    EXPECT_FALSE(c.ssh_secret_key_owner);
    EXPECT_TRUE(log.has("config file not found, creating with defaults"));
    // Creating the file and repairing an existing one are logged differently, and a first load
    // must report only the creation.
    EXPECT_FALSE(log.has("config modified during load, saving changes"));

    std::string text = read_file(path);
    EXPECT_NE(text.find("token = \"" + *c.token + "\""), std::string::npos);
    EXPECT_NE(text.find("node_id = \"" + c.cluster->node_id->to_string() + "\""), std::string::npos);
}

TEST_F(ConfigFile, SecondLoadKeepsEverythingAndDoesNotWrite) {
    DaemonConfig first = load_config(records, path);
    std::string text = read_file(path);
    // Equal text alone would not reveal a rewrite with the same content, so the modification time
    // is compared as well.
    auto mtime = fs::last_write_time(path);
    LogCapture log;
    DaemonConfig second = load_config(records, path);
    EXPECT_EQ(second, first);
    EXPECT_EQ(read_file(path), text);
    EXPECT_EQ(fs::last_write_time(path), mtime);
    EXPECT_TRUE(log.has("loading config from file"));
    EXPECT_FALSE(log.has("saving changes"));
}

TEST_F(ConfigFile, MissingTokenIsGeneratedLoggedAndSaved) {
    DaemonConfig first = load_config(records, path);
    std::string text = read_file(path);
    // The text also occurs inside cluster_token, but TOML root keys stand ahead of the tables, so
    // the first hit is the root token.
    auto at = text.find("token = ");
    // The length runs up to the newline, and the added 1 takes the newline too, leaving no blank
    // line behind.
    text.erase(at, text.find('\n', at) - at + 1);
    write_file(path, text);
    LogCapture log;
    DaemonConfig second = load_config(records, path);
    ASSERT_TRUE(second.token);
    EXPECT_NE(second.token, first.token);
    EXPECT_EQ(second.cluster, first.cluster);
    EXPECT_TRUE(log.has("info auth token missing, auto-generating"));
    EXPECT_TRUE(log.has("info config modified during load, saving changes"));
    // A third load returns the same token, which proves that the generated one reached the disk
    // and is not made anew each time.
    EXPECT_EQ(load_config(records, path).token, second.token);
}

// For the client token, empty is a value the user chose and differs from an absent key. For the
// cluster token, empty counts as missing and gets a generated value.
TEST_F(ConfigFile, EmptyTokenStaysEmptyClusterTokenDoesNot) {
    write_file(path,
               "token = \"\"\nclaude_command_seeded = true\ncommands = [{ name = \"s\", program = \"sh\" }]\n"
               "[cluster]\ncluster_token = \"\"\n");
    DaemonConfig c = load_config(records, path);
    EXPECT_EQ(c.token, "");
    EXPECT_TRUE(is_hex64(c.cluster->cluster_token));
}

TEST_F(ConfigFile, TunnelKeyOnlyForAnEnabledTunnel) {
    write_file(path, "[tunnel]\nenabled = true\n");
    DaemonConfig c = load_config(records, path);
    ASSERT_TRUE(c.tunnel->secret_key);
    EXPECT_EQ(c.tunnel->secret_key->size(), 44u);
    write_file(path, "[tunnel]\nenabled = false\n");
    // Rewriting the file drops the earlier key, and a disabled tunnel does not get a new one.
    EXPECT_FALSE(load_config(records, path).tunnel->secret_key);
}

TEST_F(ConfigFile, AdvertiseAddressMovesIntoTheList) {
    write_file(path, "[cluster]\nadvertise_address = \"10.0.0.1:9179\"\n");
    DaemonConfig c = load_config(records, path);
    EXPECT_EQ(c.cluster->advertise_addresses, std::vector<std::string>{"10.0.0.1:9179"});
    std::string text = read_file(path);
    // The space and equals sign matter: without them the search would also match the start of
    // advertise_addresses.
    EXPECT_EQ(text.find("advertise_address ="), std::string::npos);
    EXPECT_NE(text.find("advertise_addresses = [\"10.0.0.1:9179\"]"), std::string::npos);
}

TEST_F(ConfigFile, LoopbackBindIsKeptWithoutPeersAndWidenedWithPeers) {
    write_file(path, "bind = \"127.0.0.1\"\n");
    EXPECT_EQ(load_config(records, path).bind, "127.0.0.1");  // the first load adds [cluster]
    // By now the file has a [cluster] table, so this load shows that the table alone does not
    // widen the bind; it takes a listed peer.
    EXPECT_EQ(load_config(records, path).bind, "127.0.0.1");  // no peers: the client API stays private

    write_file(path, "bind = \"localhost\"\n[cluster]\npeers = [\"10.0.0.2:9179\"]\n");
    LogCapture log;
    EXPECT_EQ(load_config(records, path).bind, "0.0.0.0");
    EXPECT_TRUE(log.has("old_bind=localhost"));

    write_file(path, "bind = \"LOCALHOST\"\n[cluster]\npeers = [\"10.0.0.2:9179\"]\n");
    EXPECT_EQ(load_config(records, path).bind, "LOCALHOST");
    write_file(path, "bind = \"127.0.0.2\"\n[cluster]\npeers = [\"10.0.0.2:9179\"]\n");
    EXPECT_EQ(load_config(records, path).bind, "127.0.0.2");
}

TEST_F(ConfigFile, StaleCommandsArePrunedAndClaudeIsSeededOnce) {
    fs::path tool = dir.path() / "tool";
    write_file(tool, "#!/bin/sh\n");
    // Only the entry whose full path leads nowhere is removed. The bare name pwsh stays without
    // having to be installed, since it is not a path that can be checked for existence.
    write_file(path,
               "[[commands]]\nname = \"gone\"\nprogram = \"/nonexistent/velk/bin\"\n"
               "[[commands]]\nname = \"kept\"\nprogram = \"" +
                   tool.string() +
                   "\"\n"
                   "[[commands]]\nname = \"bare\"\nprogram = \"pwsh\"\n");
    LogCapture log;
    DaemonConfig c = load_config(records, path);
    // A lower bound, because seeding may add a command of its own after the two kept here.
    ASSERT_GE(c.commands.size(), 2u);
    EXPECT_EQ(c.commands[0].name, "kept");
    EXPECT_EQ(c.commands[1].name, "bare");
    EXPECT_TRUE(log.has("removing stale command - binary no longer exists name=gone program=/nonexistent/velk/bin"));
    EXPECT_TRUE(c.claude_command_seeded);
    // The flag has to reach the file, or the next start could not tell that seeding was already
    // done and might bring back a command the user deleted.
    EXPECT_NE(read_file(path).find("claude_command_seeded = true"), std::string::npos);
}

TEST_F(ConfigFile, AnInvalidFileFailsAndIsLeftUntouched) {
    // One above the largest 16-bit port. The text before the value is seven characters long, which
    // is why the error points at column 8 and underlines five digits.
    write_file(path, "port = 65536\n");
    try {
        load_config(records, path);
        FAIL() << "expected an error";
    } catch (const Error& e) {
        // message() is the context alone, while what() appends the cause after a colon.
        EXPECT_EQ(e.message(), "parsing " + path.string());
        EXPECT_EQ(std::string(e.what()),
                  "parsing " + path.string() +
                      ": TOML parse error at line 1, column 8\n"
                      "  |\n"
                      "1 | port = 65536\n"
                      "  |        ^^^^^\n"
                      "invalid value: integer `65536`, expected a whole number from 0 to 65535\n");
    }
    EXPECT_EQ(read_file(path), "port = 65536\n");
}

TEST_F(ConfigFile, NonUtf8FileFailsAsAReadError) {
    // The byte 0xff never occurs in UTF-8, so the load stops before any TOML is parsed and reports
    // a reading error instead of a parsing one.
    write_file(path, "bind = \"\xff\"\n");
    try {
        load_config(records, path);
        FAIL() << "expected an error";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "reading config from " + path.string());
    }
}

TEST_F(ConfigFile, SaveReplacesTheLinkTargetAndKeepsTheLink) {
    fs::create_directories(dir.path() / "real");
    fs::path real = dir.path() / "real" / "config.toml";
    write_file(real, "# comment\n");
    // Renaming a temporary file onto the link would replace the link itself, so the save has to
    // resolve it and replace the file it points to.
    fs::create_symlink(real, path);
    DaemonConfig c;
    c.claude_bin = "claude";
    c.port = 9300;
    save_config(records, c, path);
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_NE(read_file(real).find("port = 9300"), std::string::npos);
    // The user's text stays beside what the save changed.
    EXPECT_EQ(read_file(real).find("# comment"), 0u);
}

TEST_F(ConfigFile, SaveCreatesTheDirectoryAndAFailedSaveLeavesNothingBehind) {
    fs::path nested = dir.path() / "a" / "b" / "settings.conf";
    save_config(records, DaemonConfig{}, nested);
    EXPECT_TRUE(fs::exists(nested));
    // Exactly one entry means that the config is there and no temporary file is left, whatever
    // name it may have had.
    EXPECT_EQ(std::distance(fs::directory_iterator(nested.parent_path()), fs::directory_iterator()), 1);
    // A failed rename leaves the old file as it was, and no temporary file beside it.
    fs::path blocked = dir.path() / "blocked.toml";
    fs::create_directories(blocked / "x");  // a non-empty directory cannot be replaced by rename
    try {
        save_config(records, DaemonConfig{}, blocked);
        FAIL() << "expected an error";
    } catch (const Error& e) {
        // rfind with position 0 tests for a prefix; the rest of the message is the system's
        // reason, which varies by platform.
        EXPECT_EQ(std::string(e.what()).rfind("failed to rename temp config to " + blocked.string() + ": ", 0), 0u)
            << e.what();
    }
    EXPECT_TRUE(fs::is_directory(blocked / "x"));
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(ConfigFile, LogFilterForTheLoggingSetUp) {
    EXPECT_EQ(configured_log_filter(path), std::nullopt);  // no file
    // The wrong type of peer_port would make a full load fail, but the filter is still found. It
    // comes back with its spaces, and only a value that is all blanks counts as unset.
    write_file(path, "log_filter = \" debug \"\n[cluster]\npeer_port = \"x\"\n");
    EXPECT_EQ(configured_log_filter(path), " debug ");
    write_file(path, "log_filter = \"   \"\n");
    EXPECT_EQ(configured_log_filter(path), std::nullopt);
    write_file(path, "log_filter = 5\n");
    EXPECT_EQ(configured_log_filter(path), std::nullopt);
    // Broken TOML yields nullopt here instead of an exception, so logging can be set up before the
    // real load reports the error.
    write_file(path, "log_filter = \n");
    EXPECT_EQ(configured_log_filter(path), std::nullopt);
}

TEST(ConfigPaths, ConfigArgTakesThePathAfterTheFirstOption) {
    using Args = std::vector<std::string>;
    auto arg = [](Args a) { return config_arg(std::span<const std::string>(a)); };
    EXPECT_EQ(arg({"velkd"}), std::nullopt);
    EXPECT_EQ(arg({"velkd", "--config"}), std::nullopt);
    EXPECT_EQ(arg({"velkd", "--config=/a.toml"}), fs::path("/a.toml"));
    EXPECT_EQ(arg({"velkd", "x", "--config", "rel.toml", "--config", "b"}), fs::path("rel.toml"));
    // Whatever follows the option is taken as the path, even if it looks like an option itself.
    EXPECT_EQ(arg({"velkd", "--config", "--config"}), fs::path("--config"));
}

// A start finds the file and what the daemon keeps beside it open to other accounts: each is made
// private to its owner and named once with the mode it had; a link in their place is not followed.
TEST_F(ConfigFile, AStartMakesTheFileAndWhatIsKeptOfItPrivate) {
    load_config(records, path);
    const fs::path kept = dir.path() / "config.toml.bak";
    const fs::path temp = dir.path() / "config.toml.tmp";
    const fs::path elsewhere = dir.path() / "elsewhere";
    write_file(kept, read_file(path));
    write_file(elsewhere, "not the daemon's");
    fs::permissions(path, fs::perms(0644));
    fs::permissions(kept, fs::perms(0640));
    // Open to everyone on purpose: changing modes through a path follows symlinks, so a careless
    // pass over the temp name would turn this file's 0666 into 0600.
    fs::permissions(elsewhere, fs::perms(0666));
    fs::create_symlink(elsewhere, temp);
    LogCapture log;
    load_config(records, path);
    for (const auto& [file, old_mode] : {std::pair{path, "0644"}, std::pair{kept, "0640"}}) {
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0600)) << file;
        EXPECT_EQ(log.count("path=" + file.string() + " old_mode=" + old_mode + " mode=0600"), 1u) << log.text();
    }
    // Two warnings, one each for the config and its backup; the link in the temp file's place adds
    // none.
    EXPECT_EQ(log.count("config file holding secrets was open to other accounts - made private to its owner"), 2u);
    EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::all, fs::perms(0666));
    // Nothing is left to say the next time.
    log.clear();
    load_config(records, path);
    EXPECT_FALSE(log.has("open to other accounts")) << log.text();
}

TEST(ConfigPaths, DataDirectorySitsBesideTheConfiguration) {
    EXPECT_EQ(data_dir_for_config("/w/config/config.toml"), fs::path("/w/data"));
    // A parent directory named config, in any case, is stepped over, so data becomes its sibling.
    // For /w/my.toml the parent is w, and data goes straight into it.
    EXPECT_EQ(data_dir_for_config("/w/CONFIG/x.toml"), fs::path("/w/data"));
    EXPECT_EQ(data_dir_for_config("/w/my.toml"), fs::path("/w/data"));
    EXPECT_EQ(data_dir_for_config("config.toml"), fs::path("data"));  // bare name: relative
    // The standard library gives the root itself as the parent of "/", so a test for an empty
    // parent would not be enough to reject it.
    EXPECT_THROW(data_dir_for_config("/"), Error);
    EXPECT_EQ(config_path_for(fs::path("/w/config/config.toml")), fs::path("/w/config/config.toml"));
    EXPECT_EQ(config_dir_for(fs::path("/w/config/config.toml")), fs::path("/w/config"));
    try {
        config_path_for(fs::path("/"));
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "--config path has no parent directory");
    }
}

TEST(ConfigPaths, EnsureDataDirCreatesMissingAncestors) {
    TempDir dir;
    fs::path config = dir.path() / "x" / "config" / "config.toml";
    EXPECT_EQ(ensure_data_dir_for(config), dir.path() / "x" / "data");
    EXPECT_TRUE(fs::is_directory(dir.path() / "x" / "data"));
    // Calling it again with the directory in place is no error and gives the same path.
    EXPECT_EQ(ensure_data_dir_for(config), dir.path() / "x" / "data");
}

}  // namespace
}  // namespace velk
