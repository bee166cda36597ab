// A chat whose agent runs as another account (root only: the test creates the accounts): a
// workspace in the daemon's private data directory moves into that account's home, is handed
// to it and the agent answers there; an account that cannot reach its own home keeps the
// workspace where it was and the request fails with the reason.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/daemon_fixture.hpp"
#include "support/local_account.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "wire/json/reader.hpp"
#include "wire/json/writer.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ChatRunAsE2e : public DaemonTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create accounts";
        fs::permissions(dir.path(), fs::perms::all);
        // The run-as helper sits beside the daemon.
        ASSERT_TRUE(fs::exists(fs::path(VELKD_BINARY).parent_path() / "velk-runas"));
    }
    void TearDown() override {
        DaemonTest::TearDown();
        daemon.reset();
        accounts_.clear();
    }

    // A fresh account; its home is made by useradd, or named and left to the test.
    std::string add_user(const std::string& tag, const std::optional<fs::path>& home = std::nullopt) {
        std::string why;
        auto account = LocalAccount::create("c" + tag, why, home ? LocalAccount::Home::at(*home, false) : LocalAccount::Home::made());
        EXPECT_TRUE(account) << why;
        if (!account) return "<no account>";
        accounts_.push_back(std::move(account));
        return accounts_.back()->name();
    }

    void start_daemon(const std::string& user) {
        VelkdProcess::Options options;
        // The run-as user runs the agent: a copy in this reachable folder, not the checkout's.
        const auto agent = dir.path() / "stand-in-agent";
        if (!fs::exists(agent)) fs::copy_file(kStandIn, agent);
        options.extra_config = "token = \"" + kTestToken + "\"\ndefault_session_user = " + toml_quoted(user) +
                               "\n[agents.claude]\nbin = " + toml_quoted(agent.string()) + "\n";
        DaemonTest::start_daemon(options);
    }

    std::unique_ptr<WsTestClient> connect() { return std::make_unique<WsTestClient>(daemon->port(), kTestToken, "test"); }

    std::vector<std::unique_ptr<LocalAccount>> accounts_;
};

TEST_F(ChatRunAsE2e, WorkspaceInTheDataDirMovesIntoTheUsersHome) {
    const auto user = add_user("m");
    start_daemon(user);
    const auto old_ws = daemon->data_dir() / "chat-workspaces" / "plan-ws";
    auto a = connect();
    a->send_text(R"({"type":"create_chat","title":"Plan","provider":"claude","workspace_kind":"dedicated","workspace_dir":)" +
                 toml_quoted(old_ws.string()) + "}");
    auto created = a->next_of_type("chat_created", 60s);
    ASSERT_TRUE(created) << "no chat_created";
    const auto created_value = json::parse(*created);
    const auto* chat = created_value.find("chat");
    const auto id = chat->find("id")->as_string();
    const fs::path home = fs::path("/home") / user;
    const fs::path moved = home / "velk-chats" / "plan-ws";
    EXPECT_EQ(chat->find("workspace_dir")->as_string(), moved.string());

    // The scaffold moved whole, belongs to the user, and the user's agent answers from there.
    EXPECT_FALSE(fs::exists(old_ws));
    EXPECT_TRUE(fs::exists(moved / ".velk" / "instructions.md"));
    struct stat st{};
    ASSERT_EQ(::stat((moved / ".velk" / "instructions.md").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getpwnam(user.c_str())->pw_uid);
    a->send_text(R"({"type":"send_chat_message","chat_id":")" + id + R"(","text":"hello","files":[]})");
    EXPECT_TRUE(a->next([](const WsFrame& f) { return f.data.find("done: hello") != std::string::npos; }, 60s));
    EXPECT_NE(daemon->stderr_text().find("moved a chat workspace out of the daemon's data dir into the run-as user's home"),
              std::string::npos);

    // A workspace already outside the data directory stays where the user put it.
    const auto own = dir.path() / "own-ws";
    a->send_text(R"({"type":"create_chat","title":"Own","provider":"claude","workspace_kind":"dedicated","workspace_dir":)" +
                 toml_quoted(own.string()) + "}");
    auto second = a->next_of_type("chat_created", 60s);
    ASSERT_TRUE(second);
    const auto second_value = json::parse(*second);
    EXPECT_EQ(second_value.find("chat")->find("workspace_dir")->as_string(), own.string());
}

TEST_F(ChatRunAsE2e, AUserWhoCannotReachItsHomeKeepsTheWorkspaceWhereItIs) {
    const auto locked = dir.path() / "locked";
    fs::create_directories(locked / "home");
    fs::permissions(locked, fs::perms::owner_all);
    const auto user = add_user("l", locked / "home");
    start_daemon(user);
    const auto ws = daemon->data_dir() / "chat-workspaces" / "kept-ws";
    auto a = connect();
    a->send_text(R"({"type":"create_chat","title":"Kept","provider":"claude","workspace_kind":"dedicated","workspace_dir":)" +
                 toml_quoted(ws.string()) + "}");
    auto err = a->next_of_type("error", 60s);
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("run-as user '" + user + "' cannot reach " + locked.string()), std::string::npos) << *err;
    EXPECT_FALSE(fs::exists(locked / "home" / "velk-chats"));
    EXPECT_TRUE(fs::exists(ws / ".velk" / "instructions.md"));
}

}  // namespace
}  // namespace velk::test
