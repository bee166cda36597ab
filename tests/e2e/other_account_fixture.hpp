#pragma once
// A daemon that runs as root beside a fresh local account whose home lies in the test's
// directory, and a directory only root may enter: what the operator does in the account's
// folders, and what the account does there itself, are tried against it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>

#include "e2e/cluster_steps.hpp"
#include "support/daemon_fixture.hpp"
#include "support/local_account.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "wire/messages.hpp"

namespace velk::test::accounts {

namespace fs = std::filesystem;

inline const std::string kRootOwn = "root's own";

inline wire::Bytes bytes_of(const std::string& text) { return wire::Bytes(text.begin(), text.end()); }

// The message of an error reply; "" for anything else.
inline std::string error_text(const wire::ServerMessage& m) {
    namespace sm = wire::server_message;
    if (const auto* e = m.get_if<sm::FsActionError>()) return e->message;
    if (const auto* e = m.get_if<sm::FsError>()) return e->message;
    if (const auto* e = m.get_if<sm::ProjectFileError>()) return e->message;
    if (const auto* e = m.get_if<sm::ProjectFsActionError>()) return e->message;
    if (const auto* e = m.get_if<sm::AgentDocError>()) return e->message;
    if (const auto* e = m.get_if<sm::SessionFileError>()) return e->message;
    if (const auto* e = m.get_if<sm::GitError>()) return e->message;
    if (const auto* e = m.get_if<sm::GitActionError>()) return e->message;
    if (const auto* e = m.get_if<sm::WorktreeError>()) return e->message;
    if (const auto* e = m.get_if<sm::Error>()) return e->message;
    return "";
}

inline std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

using K = wire::ServerMessage::Kind;
inline const std::set<K> kFsReplies = {K::FsActionResult, K::FsActionError,   K::FsSaved,
                                       K::FsError,        K::FsWriteConflict, K::Error};
inline const std::set<K> kProjectReplies = {K::ProjectFileSaved,
                                            K::ProjectFileError,
                                            K::ProjectFsActionResult,
                                            K::ProjectFsActionError,
                                            K::ProjectFileWriteConflict,
                                            K::ProjectFileContent,
                                            K::ProjectFileList,
                                            K::AgentDocApplied,
                                            K::AgentDocError,
                                            K::Error};

class OtherAccount : public DaemonTest {
protected:
    void SetUp() override {
        home_ = dir.path() / "home";
        std::string why;
        account_ = LocalAccount::create("af", why, LocalAccount::Home::at(home_, true));
        if (!account_) GTEST_SKIP() << why;
        user_ = account_->name();
        // The account reaches its home through the test's directory.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        root_only_ = dir.path() / "root-only";
        fs::create_directories(root_only_);
        fs::permissions(root_only_, fs::perms::owner_all);
        write_file(root_only_ / "secret", kRootOwn);
        fs::permissions(root_only_ / "secret", fs::perms::owner_read | fs::perms::owner_write);
        // Root's git trusts every repository, as on many images and build hosts; nothing of the
        // machine's own git configuration counts.
        write_file(dir.path() / "root-gitconfig", "[safe]\n\tdirectory = *\n");
        root_git_env_ = {{"GIT_CONFIG_GLOBAL", (dir.path() / "root-gitconfig").string()}, {"GIT_CONFIG_NOSYSTEM", "1"}};
        VelkdProcess::Options options;
        options.extra_config = "token = \"" + kTestToken + "\"\n";
        options.env.insert(root_git_env_.begin(), root_git_env_.end());
        ASSERT_NO_FATAL_FAILURE(start_daemon(options));
        connect();
    }
    void TearDown() override {
        client_.reset();
        DaemonTest::TearDown();
        daemon.reset();
        account_.reset();  // once its last process (a session's shell) has gone
    }

    void connect() { client_ = std::make_unique<TypedClient>(daemon->port(), kTestToken, "operator"); }
    // Stops the daemon and starts it again on its installation, with a new client.
    void restart() {
        client_.reset();
        ASSERT_TRUE(daemon->stop());
        ASSERT_NO_FATAL_FAILURE(restart_daemon());
        connect();
    }

    // Runs `script` as the account, as its own shell would.
    void as_account(const std::string& script) { ASSERT_EQ(account_->shell(script), 0) << script; }

    // Sends `request` and returns its reply: the next message of one of `kinds`.
    wire::ServerMessage ask(TypedClient& c, const wire::ClientMessage& request, const std::set<K>& kinds) {
        c.send(request);
        auto reply = c.next_matching([&](const wire::ServerMessage& m) { return kinds.contains(m.kind()); },
                                     std::chrono::seconds(60));
        EXPECT_TRUE(reply) << "no reply to " << wire::serialize_client_message(request);
        return reply.value_or(wire::ServerMessage(K::KeepaliveAck));
    }
    wire::ServerMessage ask(const wire::ClientMessage& request, const std::set<K>& kinds) {
        return ask(*client_, request, kinds);
    }
    // The project "theirs" in `dir`, made through the operator's client: its id.
    Uuid create_project(const fs::path& dir) {
        namespace cm = wire::client_message;
        namespace sm = wire::server_message;
        cm::CreateProject m;
        m.name = "theirs";
        m.working_dir = dir.string();
        auto created = ask(m, {K::ProjectCreated});
        EXPECT_TRUE(created.get_if<sm::ProjectCreated>());
        return created.get_if<sm::ProjectCreated>() ? created.get_if<sm::ProjectCreated>()->project.id : Uuid::nil();
    }

    // A shell run as the account in its home, named `name`, its output subscribed and claimed
    // through the operator's client; nil, with a test failure, when it does not start.
    Uuid start_their_shell(const std::string& name) {
        auto shell = shell_request(home_, name);
        shell.run_as_user = user_;
        client_->send(shell);
        auto created = created_session(*client_, name);
        EXPECT_TRUE(created) << daemon->stderr_text();
        if (!created || !subscribe(*client_, created->session.id) || !claim(*client_, created->session.id))
            return Uuid::nil();
        return created->session.id;
    }
    // Reads the session's output into `seen` until it holds a match of `pattern` (then in `found`).
    bool output_shows(const Uuid& session, const std::string& pattern, std::string& seen, std::smatch& found) {
        const std::regex wanted(pattern);
        return wait_until(
            [&] {
                if (auto f = client_->frames().next([](const WsFrame& f) { return f.binary; }, std::chrono::seconds(1)))
                    if (auto out = parse_output_frame(*f); out && out->session_id == session.to_string())
                        seen += out->bytes;
                return std::regex_search(seen, found, wanted);
            },
            std::chrono::seconds(60));
    }

    // Whether root's git, configured as the daemon's is, would work in `repo` rather than refuse
    // it as another account's; nothing of the repository's own runs.
    bool root_git_trusts(const fs::path& repo) const {
        std::string command;
        for (const auto& [name, value] : root_git_env_) command += name + "='" + value + "' ";
        return run_shell(command + "git -C '" + repo.string() + "' rev-parse --is-inside-work-tree >/dev/null 2>&1");
    }

    // Root's directory holds what it held, as it held it.
    void expect_root_only_untouched() {
        EXPECT_EQ(names_in(root_only_), std::set<std::string>{"secret"});
        EXPECT_EQ(read_file(root_only_ / "secret"), kRootOwn);
    }

    std::unique_ptr<LocalAccount> account_;
    std::string user_;
    fs::path home_, root_only_;
    std::map<std::string, std::string> root_git_env_;  // the daemon's git configuration
    std::unique_ptr<TypedClient> client_;
};

}  // namespace velk::test::accounts
