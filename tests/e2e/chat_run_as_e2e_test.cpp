// A chat whose agent runs as another account (root only: the test creates the accounts): a
// workspace in the daemon's private data directory moves into that account's home, is handed
// to it and the agent answers there; an account that cannot reach its own home keeps the
// workspace where it was and the request fails with the reason.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/daemon_fixture.hpp"
#include "support/local_account.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

class ChatRunAsE2e : public DaemonTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create accounts";
        open_installation_as_tmp(dir.path());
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
        auto account = LocalAccount::create("c" + tag, why,
                                            home ? LocalAccount::Home::at(*home, false) : LocalAccount::Home::made());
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

    std::unique_ptr<TypedClient> connect() { return std::make_unique<TypedClient>(daemon->port(), kTestToken, "test"); }
    static cm::CreateChat chat_in(const std::string& title, const fs::path& workspace) {
        cm::CreateChat m;
        m.title = title;
        m.provider = wire::AgentProvider::Claude;
        m.workspace_kind = wire::ChatWorkspaceKind::Dedicated;
        m.workspace_dir = workspace.string();
        return m;
    }

    std::vector<std::unique_ptr<LocalAccount>> accounts_;
};

TEST_F(ChatRunAsE2e, WorkspaceInTheDataDirMovesIntoTheUsersHome) {
    const auto user = add_user("m");
    start_daemon(user);
    const auto old_ws = daemon->data_dir() / "chat-workspaces" / "plan-ws";
    auto a = connect();
    a->send(chat_in("Plan", old_ws));
    auto created = a->next<sm::ChatCreated>({}, 60s);
    ASSERT_TRUE(created) << "no chat_created";
    const Uuid id = created->chat.id;
    const fs::path home = fs::path("/home") / user;
    const fs::path moved = home / "velk-chats" / "plan-ws";
    EXPECT_EQ(created->chat.workspace_dir, moved.string());

    // The scaffold moved whole, belongs to the user, and the user's agent answers from there.
    EXPECT_FALSE(fs::exists(old_ws));
    EXPECT_TRUE(fs::exists(moved / ".velk" / "instructions.md"));
    struct stat st {};
    ASSERT_EQ(::stat((moved / ".velk" / "instructions.md").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getpwnam(user.c_str())->pw_uid);
    a->send(cm::SendChatMessage{id, "hello", {}, {}});
    // The answer is a line of the chat's transcript (the frame held it inside an escaped string).
    EXPECT_TRUE(a->next<sm::ChatHistory>(
        [&](const sm::ChatHistory& h) {
            return h.chat.id == id && std::any_of(h.lines.begin(), h.lines.end(), [](const std::string& l) {
                       return l.find("done: hello") != std::string::npos;
                   });
        },
        60s));
    EXPECT_NE(
        daemon->stderr_text().find("moved a chat workspace out of the daemon's data dir into the run-as user's home"),
        std::string::npos);

    // A workspace already outside the data directory stays where the user put it.
    const auto own = dir.path() / "own-ws";
    a->send(chat_in("Own", own));
    auto second = a->next<sm::ChatCreated>({}, 60s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->chat.workspace_dir, own.string());
}

TEST_F(ChatRunAsE2e, AUserWhoCannotReachItsHomeKeepsTheWorkspaceWhereItIs) {
    const auto locked = dir.path() / "locked";
    fs::create_directories(locked / "home");
    fs::permissions(locked, fs::perms::owner_all);
    const auto user = add_user("l", locked / "home");
    start_daemon(user);
    const auto ws = daemon->data_dir() / "chat-workspaces" / "kept-ws";
    auto a = connect();
    a->send(chat_in("Kept", ws));
    auto err = a->next<sm::Error>({}, 60s);
    ASSERT_TRUE(err);
    EXPECT_NE(err->message.find("run-as user '" + user + "' cannot reach " + locked.string()), std::string::npos)
        << err->message;
    EXPECT_FALSE(fs::exists(locked / "home" / "velk-chats"));
    EXPECT_TRUE(fs::exists(ws / ".velk" / "instructions.md"));
}

}  // namespace
}  // namespace velk::test
