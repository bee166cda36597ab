// A daemon killed (-9) while it replaces a file leaves the file as it was and nothing beside it:
// a user's file saved through a client, and config.toml written for a client's change.
#include <gtest/gtest.h>

#include <csignal>
#include <set>

#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
namespace cm = wire::client_message;
using namespace std::chrono_literals;

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

class FileWrites : public DaemonTest {
protected:
    // The test build of the daemon, killing itself as it is about to put `name`'s new contents in
    // place, once armed.
    void start_stopping_at(const std::string& name) {
        VelkdProcess::Options options;
        options.binary = VELKD_TESTING_BINARY;
        options.env["VELKD_TEST_STOP_WHILE_REPLACING"] = name + ":" + armed().string();
        options.extra_config = "token = \"" + kTestToken + "\"\n";
        start_daemon(options);
    }
    fs::path armed() const { return dir.path() / "armed"; }
    void arm() { write_file(armed(), ""); }
    // The daemon ended by SIGKILL.
    void expect_killed() {
        ASSERT_TRUE(daemon->wait_exit(60s)) << daemon->stderr_text();
        EXPECT_FALSE(daemon->running());
    }
};

TEST_F(FileWrites, AKillWhileAUsersFileIsSavedLeavesItAsItWasAndNothingBesideIt) {
    start_stopping_at("notes.txt");
    const fs::path folder = dir.path() / "work";
    fs::create_directories(folder);
    write_file(folder / "notes.txt", "as the user left it\n");
    write_file(folder / "other.txt", "untouched\n");
    const auto before = names_in(folder);
    TypedClient c(daemon->port(), kTestToken);
    arm();
    cm::FsWriteText save;
    save.path = (folder / "notes.txt").string();
    save.content = std::string(512 * 1024, 'x');
    c.send(save);
    expect_killed();
    EXPECT_EQ(read_file(folder / "notes.txt"), "as the user left it\n");
    EXPECT_EQ(names_in(folder), before);
}

TEST_F(FileWrites, AKillWhileConfigTomlIsWrittenLeavesItAsItWasAndNothingBesideIt) {
    start_stopping_at("config.toml");
    const std::string before = read_file(daemon->config_path());
    TypedClient c(daemon->port(), kTestToken);
    arm();
    const auto names = names_in(daemon->config_path().parent_path());
    c.send(cm::RenameNode{Uuid::parse(daemon->node_id()), "renamed"});
    expect_killed();
    EXPECT_EQ(read_file(daemon->config_path()), before);
    EXPECT_EQ(names_in(daemon->config_path().parent_path()), names);
    // And the next start reads it as it was.
    restart_daemon([](VelkdProcess::Options& o) { o.env.erase("VELKD_TEST_STOP_WHILE_REPLACING"); });
    EXPECT_NE(TypedClient(daemon->port(), kTestToken).auth_result().node_name, std::optional<std::string>("renamed"));
}

}  // namespace
}  // namespace velk::test
