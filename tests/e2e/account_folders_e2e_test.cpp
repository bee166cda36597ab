// The daemon runs as root and acts for its operator in folders another local account controls: a
// home the file browser shows, a project's directory, a session that runs as that account. What
// the account does there itself (a link planted, a project swapped for a link, a session's token
// saving file after file) borrows none of root's rights.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <set>

#include "daemon/rpc/message_codec.hpp"
#include "daemon/sessions/session_files.hpp"
#include "support/daemon_fixture.hpp"
#include "support/local_account.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "util/base64.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace sm = wire::server_message;

const std::string kRootOwn = "root's own";

std::string quoted(const fs::path& p) { return toml_quoted(p.string()); }

// The message of an error reply; "" for anything else.
std::string error_text(const wire::ServerMessage& m) {
    if (const auto* e = m.get_if<sm::FsActionError>()) return e->message;
    if (const auto* e = m.get_if<sm::FsError>()) return e->message;
    if (const auto* e = m.get_if<sm::ProjectFileError>()) return e->message;
    if (const auto* e = m.get_if<sm::ProjectFsActionError>()) return e->message;
    if (const auto* e = m.get_if<sm::AgentDocError>()) return e->message;
    if (const auto* e = m.get_if<sm::SessionFileError>()) return e->message;
    if (const auto* e = m.get_if<sm::Error>()) return e->message;
    return "";
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// A fresh local account with its home in the test's directory, and a directory only root may
// enter beside it.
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
        VelkdProcess::Options options;
        options.extra_config = "token = \"" + kTestToken + "\"\n";
        ASSERT_NO_FATAL_FAILURE(start_daemon(options));
        client_ = std::make_unique<WsTestClient>(daemon->port(), kTestToken, "operator");
    }
    void TearDown() override {
        client_.reset();
        DaemonTest::TearDown();
        daemon.reset();
        account_.reset();  // once its last process (a session's shell) has gone
    }

    // Runs `script` as the account, as its own shell would.
    void as_account(const std::string& script) { ASSERT_EQ(account_->shell(script), 0) << script; }

    // Sends `request` and decodes its reply: the next frame whose type is one of `types`.
    wire::ServerMessage ask(WsTestClient& c, const std::string& request, const std::set<std::string>& types) {
        c.send_text(request);
        auto frame = c.next([&](const WsFrame& f) { return !f.binary && types.count(json_field(f.data, "type").value_or("")); },
                            60s);
        EXPECT_TRUE(frame) << "no reply to " << request;
        return rpc::decode_server_message(frame ? frame->data : R"({"type":"keepalive_ack"})");
    }
    wire::ServerMessage ask(const std::string& request, const std::set<std::string>& types) {
        return ask(*client_, request, types);
    }

    // Root's directory holds what it held, as it held it.
    void expect_root_only_untouched() {
        EXPECT_EQ(names_in(root_only_), std::set<std::string>{"secret"});
        EXPECT_EQ(read_file(root_only_ / "secret"), kRootOwn);
    }

    std::unique_ptr<LocalAccount> account_;
    std::string user_;
    fs::path home_, root_only_;
    std::unique_ptr<WsTestClient> client_;
};

const std::set<std::string> kFsReplies = {"fs_action_result", "fs_action_error", "fs_saved", "fs_error", "fs_write_conflict", "error"};

TEST_F(OtherAccount, FileBrowserActionsNeverFollowTheAccountsLinks) {
    const fs::path docs = home_ / "m" / "docs";
    as_account("mkdir " + (home_ / "m").string() + " && ln -s " + root_only_.string() + " " + docs.string() +
               " && echo mine > " + (home_ / "mine.txt").string());
    const fs::path mine = home_ / "mine.txt";
    const std::string refused = "a symbolic link on the path was not followed";
    const std::vector<std::string> requests = {
        R"({"type":"fs_delete","request_id":"d","path":)" + quoted(docs / "secret") + "}",
        R"({"type":"fs_move","request_id":"m","from":)" + quoted(mine) + R"(,"to":)" + quoted(docs / "moved") + "}",
        R"({"type":"fs_copy","request_id":"c","from":)" + quoted(mine) + R"(,"to":)" + quoted(docs / "copied") + "}",
        R"({"type":"fs_create_file","request_id":"f","path":)" + quoted(docs / "new") + "}",
        R"({"type":"fs_create_dir","request_id":"g","path":)" + quoted(docs / "newdir") + "}",
        R"({"type":"fs_upload","request_id":"u","path":)" + quoted(docs / "up") + R"(,"data":")" + base64_encode("x") + "\"}",
        R"({"type":"fs_write_text","path":)" + quoted(docs / "secret") + R"(,"content":"overwritten"})",
    };
    for (const auto& request : requests) {
        auto reply = ask(request, kFsReplies);
        EXPECT_NE(error_text(reply).find(refused), std::string::npos) << request << " -> " << error_text(reply);
    }
    expect_root_only_untouched();
    EXPECT_EQ(read_file(mine), "mine\n");

    // The link itself, as the last name, is acted on as before: removed, its target kept.
    auto removed = ask(R"({"type":"fs_delete","request_id":"l","path":)" + quoted(docs) + "}", kFsReplies);
    EXPECT_TRUE(removed.get_if<sm::FsActionResult>()) << error_text(removed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(docs)));
    expect_root_only_untouched();

    // The daemon's own links lead where they did.
    fs::create_directory_symlink(root_only_, dir.path() / "roots-link");
    auto made = ask(R"({"type":"fs_create_file","request_id":"r","path":)" + quoted(dir.path() / "roots-link" / "made") + "}",
                    kFsReplies);
    EXPECT_TRUE(made.get_if<sm::FsActionResult>()) << error_text(made);
    EXPECT_TRUE(fs::exists(root_only_ / "made"));
}

const std::set<std::string> kProjectReplies = {"project_file_saved", "project_file_error", "project_fs_action_result",
                                               "project_fs_action_error", "project_file_write_conflict",
                                               "agent_doc_applied", "agent_doc_error", "error"};

TEST_F(OtherAccount, AProjectWhoseDirectoryTheAccountSwapsForALinkIsRefused) {
    const fs::path project = home_ / "p";
    as_account("mkdir " + project.string());
    auto created = ask(R"({"type":"create_project","name":"theirs","working_dir":)" + quoted(project) + "}", {"project_created"});
    ASSERT_TRUE(created.get_if<sm::ProjectCreated>());
    const std::string id = created.get_if<sm::ProjectCreated>()->project.id.to_string();
    const std::string kStamp = R"("created_at":"2020-01-01T00:00:00Z","updated_at":"2020-01-01T00:00:00Z")";
    auto saved = ask(R"({"type":"save_agent_doc","doc":{"id":")" + id + R"(","scope":{"kind":"project","project_id":")" + id +
                         R"("},"targets":[{"key":"claude","rel_path":"CLAUDE.md","content":"rules","enabled":true}],)" +
                         kStamp + "}}",
                     {"agent_doc_saved", "agent_doc_error"});
    ASSERT_TRUE(saved.get_if<sm::AgentDocSaved>()) << error_text(saved);
    const std::string write = R"({"type":"write_project_file","project_id":")" + id + R"(","path":"secret","content":"overwritten"})";
    auto first = ask(write, kProjectReplies);
    ASSERT_TRUE(first.get_if<sm::ProjectFileSaved>()) << error_text(first);

    as_account("mv " + project.string() + " " + project.string() + "-old && ln -s " + root_only_.string() + " " + project.string());
    const std::string head = R"("project_id":")" + id + R"(","request_id":"r",)";
    const std::vector<std::string> requests = {
        write,
        R"({"type":"delete_project_entry",)" + head + R"("path":"secret"})",
        R"({"type":"create_project_directory",)" + head + R"("path":"made"})",
        R"({"type":"create_project_file",)" + head + R"("path":"made"})",
        R"({"type":"upload_project_file",)" + head + R"("path":"made","data":")" + base64_encode("x") + "\"}",
        R"({"type":"move_project_entry",)" + head + R"("from":"secret","to":"moved"})",
        R"({"type":"apply_agent_doc","doc_id":")" + id + "\"}",
    };
    for (const auto& request : requests)
        EXPECT_EQ(error_text(ask(request, kProjectReplies)),
                  "project root " + project.string() + " is not the directory the project was made with")
            << request;
    expect_root_only_untouched();

    // The project's own directory back in its place serves again.
    as_account("rm " + project.string() + " && mv " + project.string() + "-old " + project.string());
    auto again = ask(write, kProjectReplies);
    EXPECT_TRUE(again.get_if<sm::ProjectFileSaved>()) << error_text(again);
    EXPECT_EQ(read_file(project / "secret"), "overwritten");
}

// The directory is known beyond the run: a start does not take the link for the project.
TEST_F(OtherAccount, AProjectDirectorySwappedWhileTheDaemonIsStoppedIsRefusedAfterTheStart) {
    const fs::path project = home_ / "p";
    as_account("mkdir " + project.string() + " && echo mine > " + (project / "secret").string());
    auto created = ask(R"({"type":"create_project","name":"theirs","working_dir":)" + quoted(project) + "}", {"project_created"});
    ASSERT_TRUE(created.get_if<sm::ProjectCreated>());
    const std::string id = created.get_if<sm::ProjectCreated>()->project.id.to_string();
    client_.reset();
    ASSERT_TRUE(daemon->stop());

    as_account("mv " + project.string() + " " + project.string() + "-old && ln -s " + root_only_.string() + " " + project.string());
    ASSERT_NO_FATAL_FAILURE(restart_daemon());
    client_ = std::make_unique<WsTestClient>(daemon->port(), kTestToken, "operator");
    const std::string head = R"("project_id":")" + id + R"(","request_id":"r",)";
    for (const auto& request : {R"({"type":"write_project_file","project_id":")" + id + R"(","path":"secret","content":"overwritten"})",
                                R"({"type":"delete_project_entry",)" + head + R"("path":"secret"})"})
        EXPECT_EQ(error_text(ask(request, kProjectReplies)),
                  "project root " + project.string() + " is not the directory the project was made with")
            << request;
    expect_root_only_untouched();
    EXPECT_NE(daemon->stderr_text().find("project directory is not the one the project was made with"), std::string::npos);
}

TEST_F(OtherAccount, ASessionsTokenSavesNoMoreThanTheSessionMayHold) {
    client_->send_text(R"({"type":"new_session","mode":"pty","name":"theirs","command":"/bin/sh","working_dir":)" +
                       quoted(home_) + R"(,"run_as_user":")" + user_ + "\"}");
    auto created = client_->created_session("theirs");
    ASSERT_TRUE(created) << daemon->stderr_text();
    const std::string id = json_field(*created, "id").value_or("");
    client_->send_text(R"({"type":"subscribe_output","session_id":")" + id + "\"}");
    client_->send_text(R"({"type":"claim_session","session_id":")" + id +
                       R"(","client_name":null,"reclaim_connection_ids":[],"force":false})");
    ASSERT_TRUE(client_->next_of_type("session_updated"));
    client_->send_text(R"({"type":"send_pty_input","session_id":")" + id + R"(","data":"echo \"tok=[$VELK_TOKEN]\"\r"})");
    std::string seen;
    std::smatch token;
    ASSERT_TRUE(wait_until([&] {
        if (auto f = client_->next([](const WsFrame& f) { return f.binary; }, 1s))
            if (auto out = parse_output_frame(*f); out && out->session_id == id) seen += out->bytes;
        return std::regex_search(seen, token, std::regex("tok=\\[([0-9a-f]{64})\\]"));
    }, 60s)) << seen;

    // The account's own client, with the token its session holds.
    WsTestClient theirs(daemon->port(), Scripted{});
    theirs.auth(token[1].str());
    std::uint64_t stored = 0;
    auto save = [&](std::size_t bytes) {
        auto reply = ask(theirs,
                         R"({"type":"save_session_file","session_id":")" + id + R"(","request_id":"s","filename":"f.bin","data":")" +
                             base64_encode(std::string(bytes, 'x')) + "\"}",
                         {"session_file_saved", "session_file_error", "error"});
        if (reply.get_if<sm::SessionFileSaved>()) stored += bytes;
        return error_text(reply);
    };
    constexpr std::size_t kBig = sessions::kMaxAttachmentBytes;
    const std::size_t small = sessions::kMaxSessionAttachments - sessions::kMaxSessionAttachmentBytes / kBig;
    for (std::size_t i = 0; i < small; ++i) ASSERT_EQ(save(1), "") << i;
    while (stored + kBig <= sessions::kMaxSessionAttachmentBytes) ASSERT_EQ(save(kBig), "");
    EXPECT_EQ(save(kBig), "attachment refused: session attachments would take " + std::to_string(stored + kBig) +
                              " bytes (at most " + std::to_string(sessions::kMaxSessionAttachmentBytes) + ")");
    // Room for bytes, none for files.
    while (names_in(daemon->data_dir() / "attachments" / id).size() < sessions::kMaxSessionAttachments) ASSERT_EQ(save(1), "");
    EXPECT_EQ(save(1), "attachment refused: session already holds " + std::to_string(sessions::kMaxSessionAttachments) +
                           " files (at most " + std::to_string(sessions::kMaxSessionAttachments) + ")");

    std::uint64_t on_disk = 0;
    for (const auto& e : fs::directory_iterator(daemon->data_dir() / "attachments" / id)) on_disk += e.file_size();
    EXPECT_EQ(on_disk, stored);
    EXPECT_LE(on_disk, sessions::kMaxSessionAttachmentBytes);
}

}  // namespace
}  // namespace velk::test
