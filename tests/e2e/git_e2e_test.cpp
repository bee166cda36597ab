// A real velkd on loopback with real git repositories: status records of every kind, diffs,
// stage/unstage/commit, push to and pull from a bare repository, worktrees, option-like names
// refused, and a hanging hook killed at the time limit while the daemon keeps serving.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.hpp"
#include "support/daemon_fixture.hpp"
#include "support/git_repo.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "wire/json/reader.hpp"
#include "wire/json/writer.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

std::string text(const json::Value& v, const std::string& key) {
    const json::Value* f = v.find(key);
    return f && f->kind() == json::Kind::String ? f->as_string() : "<" + key + " absent>";
}

// "S:path<old|" for each change of the list.
std::string changes(const json::Value& v, const std::string& key) {
    std::string out;
    for (const auto& c : v.find(key)->as_array()) {
        out += text(c, "status") + ":" + text(c, "path");
        if (c.find("old_path")) out += "<" + text(c, "old_path");
        out += "|";
    }
    return out;
}

class GitE2e : public SuiteDaemonTest {
protected:
    static void SetUpTestSuite() {
        VelkdProcess::Options options;
        options.extra_config = "token = \"" + kTestToken + "\"\n";
        options.env["VELKD_GIT_TIMEOUT_SECS"] = "5";
        // Only the repositories' own config counts, whatever the machine's.
        options.env["GIT_CONFIG_GLOBAL"] = "/dev/null";
        options.env["GIT_CONFIG_NOSYSTEM"] = "1";
        start_suite_daemon(options);
    }
    std::unique_ptr<WsTestClient> connect() { return std::make_unique<WsTestClient>(daemon_->port(), kTestToken); }

    std::string create_project(WsTestClient& c, const fs::path& root) {
        c.send_text(R"({"type":"create_project","name":)" + toml_quoted(root.filename().string()) +
                    R"(,"working_dir":)" + toml_quoted(root.string()) + R"(,"run_as_users":{}})");
        auto reply = c.next_of_type("project_created");
        EXPECT_TRUE(reply);
        return reply ? json::parse(*reply).find("project")->find("id")->as_string() : "";
    }
    // Sends `{"type":type,"project_id":id,<rest>}` and returns the reply of `reply_type`.
    json::Value ask(WsTestClient& c, const std::string& type, const std::string& id, const std::string& rest,
                    const std::string& reply_type) {
        std::string body = R"({"type":")" + type + R"(","project_id":")" + id + "\"" + (rest.empty() ? "" : "," + rest) + "}";
        c.send_text(body);
        auto reply = c.next_of_type(reply_type, std::chrono::seconds(60));
        EXPECT_TRUE(reply) << "no " << reply_type << " for " << body;
        return reply ? json::parse(*reply) : json::Value();
    }
};

TEST_F(GitE2e, StatusAndDiffShowEveryKindOfChange) {
    const fs::path repo = dir_->path() / "status";
    init_repo(repo);
    commit_file(repo, "old name.txt", "rename me\n", "base");
    commit_file(repo, "c.txt", "c\n", "c");
    commit_file(repo, "mod.txt", "m\n", "m");
    git_in(repo, {"switch", "-q", "-c", "other"});
    commit_file(repo, "c.txt", "other\n", "other side");
    git_in(repo, {"switch", "-q", "main"});
    commit_file(repo, "c.txt", "main\n", "main side");
    EXPECT_THROW(git_in(repo, {"merge", "-q", "other"}), std::exception);  // leaves c.txt conflicted
    git_in(repo, {"mv", "old name.txt", "new name.txt"});
    write_file(repo / "staged file.txt", "s\n");
    git_in(repo, {"add", "--", "staged file.txt"});
    write_file(repo / "mod.txt", "m2\n");
    write_file(repo / "with space.txt", "u");
    write_file(repo / "new\nline.txt", "u");

    auto c = connect();
    const std::string id = create_project(*c, repo);
    auto status = ask(*c, "git_status", id, "", "git_status_result");
    EXPECT_EQ(text(status, "project_id"), id);
    EXPECT_TRUE(status.find("is_repo")->as_bool());
    EXPECT_EQ(text(status, "branch"), "main");
    EXPECT_EQ(status.find("upstream"), nullptr);
    EXPECT_EQ(status.find("ahead")->as_u64(), 0u);
    EXPECT_EQ(changes(status, "staged"), "R:new name.txt<old name.txt|A:staged file.txt|");
    EXPECT_EQ(changes(status, "unstaged"), "M:mod.txt|U:c.txt|");
    std::string untracked;
    for (const auto& u : status.find("untracked")->as_array()) untracked += u.as_string() + "|";
    EXPECT_EQ(untracked, "new\nline.txt|with space.txt|");

    auto file = ask(*c, "git_diff", id, R"("path":"mod.txt")", "git_diff_result");
    EXPECT_EQ(text(file, "path"), "mod.txt");
    EXPECT_FALSE(file.find("staged")->as_bool());
    EXPECT_NE(text(file, "patch").find("-m\n+m2\n"), std::string::npos) << text(file, "patch");
    auto tree = ask(*c, "git_diff", id, R"("path":".","staged":true)", "git_diff_result");
    EXPECT_NE(text(tree, "patch").find("+++ b/staged file.txt"), std::string::npos) << text(tree, "patch");
    EXPECT_NE(text(tree, "patch").find("rename to new name.txt"), std::string::npos) << text(tree, "patch");

    auto escape = ask(*c, "git_diff", id, R"("path":"../outside")", "git_error");
    EXPECT_EQ(text(escape, "message"), "path escapes project root");
    auto unknown = ask(*c, "git_status", "00000000-0000-4000-8000-000000000001", "", "git_error");
    EXPECT_EQ(text(unknown, "message"), "project 00000000-0000-4000-8000-000000000001 not found");
}

TEST_F(GitE2e, StageCommitPushAndPullWithABareRemote) {
    const fs::path remote = dir_->path() / "remote.git";
    git_in(dir_->path(), {"init", "-q", "--bare", "-b", "main", remote.string()});
    const fs::path work = dir_->path() / "work";
    init_repo(work);
    commit_file(work, "base.txt", "base\n", "base");
    git_in(work, {"remote", "add", "origin", remote.string()});
    git_in(work, {"push", "-q", "-u", "origin", "main"});

    auto c = connect();
    const std::string id = create_project(*c, work);
    write_file(work / "f.txt", "f\n");
    auto staged = ask(*c, "git_stage", id, R"("paths":["f.txt"])", "git_action_result");
    EXPECT_EQ(text(staged, "action"), "stage");
    EXPECT_EQ(text(staged, "message"), "Staged 1 file(s)");
    EXPECT_EQ(changes(ask(*c, "git_status", id, "", "git_status_result"), "staged"), "A:f.txt|");
    auto unstaged = ask(*c, "git_unstage", id, R"("paths":["f.txt"])", "git_action_result");
    EXPECT_EQ(text(unstaged, "message"), "Unstaged 1 file(s)");
    EXPECT_EQ(ask(*c, "git_status", id, "", "git_status_result").find("untracked")->as_array().size(), 1u);
    ask(*c, "git_stage", id, R"("paths":["f.txt"])", "git_action_result");
    auto committed = ask(*c, "git_commit", id, R"("message":"  add f  ")", "git_action_result");
    EXPECT_EQ(text(committed, "message").rfind("[main ", 0), 0u) << text(committed, "message");
    EXPECT_EQ(git_in(work, {"log", "-1", "--format=%s"}), "add f\n");
    auto ahead = ask(*c, "git_status", id, "", "git_status_result");
    EXPECT_EQ(text(ahead, "upstream"), "origin/main");
    EXPECT_EQ(ahead.find("ahead")->as_u64(), 1u);

    auto pushed = ask(*c, "git_push", id, "", "git_action_result");
    EXPECT_EQ(text(pushed, "action"), "push");
    EXPECT_EQ(git_in(remote, {"rev-parse", "main"}), git_in(work, {"rev-parse", "HEAD"}));

    const fs::path other = dir_->path() / "other";
    git_in(dir_->path(), {"clone", "-q", remote.string(), other.string()});
    git_in(other, {"config", "user.name", "Other"});
    git_in(other, {"config", "user.email", "other@example.invalid"});
    commit_file(other, "g.txt", "g\n", "add g");
    git_in(other, {"push", "-q"});
    auto pulled = ask(*c, "git_pull", id, "", "git_action_result");
    EXPECT_EQ(text(pulled, "action"), "pull");
    EXPECT_EQ(read_file(work / "g.txt"), "g\n");

    // A branch made and switched to outside the daemon shows in the next status.
    git_in(work, {"switch", "-q", "-c", "feature"});
    auto switched = ask(*c, "git_status", id, "", "git_status_result");
    EXPECT_EQ(text(switched, "branch"), "feature");
    EXPECT_EQ(switched.find("upstream"), nullptr);

    auto empty = ask(*c, "git_commit", id, R"("message":" \n ")", "git_action_error");
    EXPECT_EQ(text(empty, "message"), "commit message cannot be empty");
}

TEST_F(GitE2e, WorktreesAndOptionLikeNames) {
    const fs::path repo = dir_->path() / "trees";
    init_repo(repo);
    commit_file(repo, "a.txt", "a\n", "base");
    // Any git run that reaches a checkout leaves a mark.
    fs::create_directories(repo / ".git/hooks");
    write_file(repo / ".git/hooks/post-checkout", "#!/bin/sh\ntouch \"$(git rev-parse --git-common-dir)/ran\"\n");
    fs::permissions(repo / ".git/hooks/post-checkout", fs::perms::owner_all);
    auto c = connect();
    const std::string id = create_project(*c, repo);

    auto refused = ask(*c, "create_worktree", id, R"("short_desc":"x","base_ref":"--upload-pack=x")", "worktree_error");
    EXPECT_EQ(text(refused, "message"), "base_ref may not start with '-'");
    auto bad_name = ask(*c, "create_worktree", id, R"("short_desc":"--upload-pack=x")", "worktree_error");
    EXPECT_EQ(text(bad_name, "message"), "short_desc may not start with '-' or '.'");
    EXPECT_FALSE(fs::exists(repo / ".git/ran"));
    EXPECT_FALSE(fs::exists(repo / "worktrees"));
    EXPECT_EQ(git_in(repo, {"branch", "--format=%(refname:short)"}), "main\n");

    auto created = ask(*c, "create_worktree", id, R"("short_desc":"feat","base_ref":"main")", "worktree_created");
    const json::Value& wt = *created.find("worktree");
    EXPECT_EQ(text(wt, "path"), (repo / "worktrees/feat").string());
    EXPECT_EQ(text(wt, "branch"), "wt/feat");
    EXPECT_EQ(text(wt, "base_sha") + "\n", git_in(repo, {"rev-parse", "main"}));
    EXPECT_TRUE(fs::exists(repo / "worktrees/feat/a.txt"));

    auto listed = ask(*c, "list_worktrees", id, "", "worktree_list");
    ASSERT_EQ(listed.find("worktrees")->as_array().size(), 1u);
    const json::Value& entry = listed.find("worktrees")->as_array()[0];
    EXPECT_EQ(text(entry, "branch"), "wt/feat");
    EXPECT_EQ(text(entry, "base_sha"), text(wt, "base_sha"));
    EXPECT_FALSE(entry.find("dirty")->as_bool());

    auto removed = ask(*c, "remove_worktree", id, R"("path":)" + toml_quoted(text(wt, "path")), "worktree_removed");
    EXPECT_EQ(text(removed, "path"), text(wt, "path"));
    EXPECT_FALSE(fs::exists(repo / "worktrees/feat"));
    EXPECT_EQ(git_in(repo, {"branch", "--format=%(refname:short)"}), "main\n");
    EXPECT_TRUE(ask(*c, "list_worktrees", id, "", "worktree_list").find("worktrees")->as_array().empty());
}

// A cloned repository may hold a `worktrees` link: no checkout lands where it points. A branch
// with work merged nowhere is not lost to a removal without force, and the client learns why.
TEST_F(GitE2e, WorktreesStayInsideTheProjectAndKeepUnmergedWork) {
    const fs::path repo = dir_->path() / "linked";
    const fs::path elsewhere = dir_->path() / "elsewhere";
    init_repo(repo);
    commit_file(repo, "a.txt", "a\n", "base");
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, repo / "worktrees");
    auto c = connect();
    const std::string id = create_project(*c, repo);

    auto refused = ask(*c, "create_worktree", id, R"("short_desc":"out","base_ref":"main")", "worktree_error");
    EXPECT_EQ(text(refused, "message"), "worktree directory " + (repo / "worktrees/out").string() + " leads out of the project");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(git_in(repo, {"branch", "--format=%(refname:short)"}), "main\n");

    fs::remove(repo / "worktrees");
    auto created = ask(*c, "create_worktree", id, R"("short_desc":"work","base_ref":"main")", "worktree_created");
    const std::string path = text(*created.find("worktree"), "path");
    commit_file(repo / "worktrees/work", "b.txt", "b\n", "only here");
    const std::string remove = R"("path":)" + toml_quoted(path);
    auto kept = ask(*c, "remove_worktree", id, remove, "worktree_error");
    EXPECT_EQ(text(kept, "message"),
              "branch wt/work is not fully merged; the worktree and its branch were kept (remove with force to delete both)");
    EXPECT_TRUE(fs::exists(repo / "worktrees/work/b.txt"));
    EXPECT_EQ(git_in(repo, {"branch", "--format=%(refname:short)"}), "main\nwt/work\n");

    ask(*c, "remove_worktree", id, remove + R"(,"force":true)", "worktree_removed");
    EXPECT_FALSE(fs::exists(repo / "worktrees/work"));
    EXPECT_EQ(git_in(repo, {"branch", "--format=%(refname:short)"}), "main\n");
}

TEST_F(GitE2e, HangingHookIsKilledAndTheDaemonKeepsServing) {
    const fs::path repo = dir_->path() / "hang";
    init_repo(repo);
    commit_file(repo, "a.txt", "a\n", "base");
    const fs::path pidfile = dir_->path() / "hook.pid";
    fs::create_directories(repo / ".git/hooks");
    write_file(repo / ".git/hooks/pre-commit", "#!/bin/sh\necho $$ > " + toml_quoted(pidfile.string()) + "\nexec sleep 600\n");
    fs::permissions(repo / ".git/hooks/pre-commit", fs::perms::owner_all);
    write_file(repo / "a.txt", "b\n");
    git_in(repo, {"add", "a.txt"});

    auto a = connect();
    auto b = connect();
    const std::string id = create_project(*a, repo);
    a->send_text(R"({"type":"git_commit","project_id":")" + id + R"(","message":"hangs"})");
    ASSERT_TRUE(wait_until([&] { return fs::exists(pidfile) && !read_file(pidfile).empty(); }));
    // While the commit hangs another client is served.
    auto status = ask(*b, "git_status", id, "", "git_status_result");
    EXPECT_EQ(changes(status, "staged"), "M:a.txt|");
    EXPECT_EQ(a->count_of_type("git_action_error"), 0u);

    auto failed = a->next_of_type("git_action_error", std::chrono::seconds(60));
    ASSERT_TRUE(failed);
    auto v = json::parse(*failed);
    EXPECT_EQ(text(v, "action"), "commit");
    EXPECT_EQ(text(v, "message"), "git timed out after 5 s");
    const std::string hook_pid = read_file(pidfile).substr(0, read_file(pidfile).find('\n'));
    EXPECT_TRUE(wait_until([&] {
        auto stat = platform::read_proc_stat(static_cast<std::uint32_t>(std::stoul(hook_pid)));
        return !stat || stat->state == 'Z';
    })) << "hook still running";
    EXPECT_EQ(changes(ask(*a, "git_status", id, "", "git_status_result"), "staged"), "M:a.txt|");
}

}  // namespace
}  // namespace velk::test
