// A real velkd on loopback with real git repositories: status records of every kind, diffs,
// stage/unstage/commit, push to and pull from a bare repository, worktrees, option-like names
// refused, and a hanging hook killed at the time limit while the daemon keeps serving.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/process.hpp"
#include "support/daemon_fixture.hpp"
#include "support/git_repo.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

// "S:path<old|" for each change of the list.
std::string changes(const std::vector<wire::GitChange>& list) {
    std::string out;
    for (const auto& c : list) {
        out += c.status + ":" + c.path;
        if (c.old_path) out += "<" + *c.old_path;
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
    std::unique_ptr<TypedClient> connect() { return std::make_unique<TypedClient>(daemon_->port(), kTestToken); }

    Uuid create_project(TypedClient& c, const fs::path& root) {
        cm::CreateProject m;
        m.name = root.filename().string();
        m.working_dir = root.string();
        c.send(m);
        auto reply = c.next<sm::ProjectCreated>();
        EXPECT_TRUE(reply);
        return reply ? reply->project.id : Uuid::nil();
    }
    // Sends `request` and returns its reply of type T.
    template <typename T>
    T ask(TypedClient& c, const wire::ClientMessage& request) {
        c.send(request);
        auto reply = c.next<T>({}, std::chrono::seconds(60));
        EXPECT_TRUE(reply) << "no " << wire::server_message_tag(T::kind_v) << " for "
                           << wire::serialize_client_message(request);
        return reply.value_or(T{});
    }
    sm::GitStatusResult status(TypedClient& c, const Uuid& id) {
        return ask<sm::GitStatusResult>(c, cm::GitStatus{id});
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
    const Uuid id = create_project(*c, repo);
    auto st = status(*c, id);
    EXPECT_EQ(st.project_id, id);
    EXPECT_TRUE(st.is_repo);
    EXPECT_EQ(st.branch, "main");
    EXPECT_FALSE(st.upstream);
    EXPECT_EQ(st.ahead, 0u);
    EXPECT_EQ(changes(st.staged), "R:new name.txt<old name.txt|A:staged file.txt|");
    EXPECT_EQ(changes(st.unstaged), "M:mod.txt|U:c.txt|");
    std::string untracked;
    for (const auto& u : st.untracked) untracked += u + "|";
    EXPECT_EQ(untracked, "new\nline.txt|with space.txt|");

    auto file = ask<sm::GitDiffResult>(*c, cm::GitDiff{id, "mod.txt", false});
    EXPECT_EQ(file.path, "mod.txt");
    EXPECT_FALSE(file.staged);
    EXPECT_NE(file.patch.find("-m\n+m2\n"), std::string::npos) << file.patch;
    auto tree = ask<sm::GitDiffResult>(*c, cm::GitDiff{id, ".", true});
    EXPECT_NE(tree.patch.find("+++ b/staged file.txt"), std::string::npos) << tree.patch;
    EXPECT_NE(tree.patch.find("rename to new name.txt"), std::string::npos) << tree.patch;

    auto escape = ask<sm::GitError>(*c, cm::GitDiff{id, "../outside", false});
    EXPECT_EQ(escape.message, "path escapes project root");
    auto unknown = ask<sm::GitError>(*c, cm::GitStatus{*Uuid::try_parse("00000000-0000-4000-8000-000000000001")});
    EXPECT_EQ(unknown.message, "project 00000000-0000-4000-8000-000000000001 not found");
}

// A submodule of the project's own account, nested in another of its own, is looked into as git
// always does: its uncommitted change shows, and staging everything passes it.
TEST_F(GitE2e, ASubmoduleOfTheProjectsOwnAccountShowsItsOwnChanges) {
    const fs::path repo = dir_->path() / "super";
    init_repo(repo);
    commit_file(repo, "README", "r\n", "base");
    const fs::path lib = repo / "lib";
    init_repo(lib);
    commit_file(lib, "lib.c", "int x;\n", "lib");
    init_repo(lib / "inner");
    commit_file(lib / "inner", "inner.c", "int y;\n", "inner");
    git_in(lib, {"add", "inner"});
    git_in(lib, {"commit", "-q", "-m", "inner"});
    git_in(repo, {"add", "lib"});
    git_in(repo, {"commit", "-q", "-m", "lib"});
    write_file(lib / "inner" / "inner.c", "int y = 1;\n");

    auto c = connect();
    const Uuid id = create_project(*c, repo);
    EXPECT_EQ(changes(status(*c, id).unstaged), "M:lib|");
    auto diff = ask<sm::GitDiffResult>(*c, cm::GitDiff{id, "lib", false});
    EXPECT_NE(diff.patch.find("-dirty"), std::string::npos) << diff.patch;
    write_file(repo / "README", "r2\n");
    ask<sm::GitActionResult>(*c, cm::GitStage{id, {"."}});
    auto st = status(*c, id);
    EXPECT_EQ(changes(st.staged), "M:README|");
    EXPECT_EQ(changes(st.unstaged), "M:lib|");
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
    const Uuid id = create_project(*c, work);
    write_file(work / "f.txt", "f\n");
    auto staged = ask<sm::GitActionResult>(*c, cm::GitStage{id, {"f.txt"}});
    EXPECT_EQ(staged.action, wire::GitAction::Stage);
    EXPECT_EQ(staged.message, "Staged 1 file(s)");
    EXPECT_EQ(changes(status(*c, id).staged), "A:f.txt|");
    auto unstaged = ask<sm::GitActionResult>(*c, cm::GitUnstage{id, {"f.txt"}});
    EXPECT_EQ(unstaged.message, "Unstaged 1 file(s)");
    EXPECT_EQ(status(*c, id).untracked.size(), 1u);
    ask<sm::GitActionResult>(*c, cm::GitStage{id, {"f.txt"}});
    auto committed = ask<sm::GitActionResult>(*c, cm::GitCommit{id, "  add f  "});
    EXPECT_EQ(committed.message.rfind("[main ", 0), 0u) << committed.message;
    EXPECT_EQ(git_in(work, {"log", "-1", "--format=%s"}), "add f\n");
    auto ahead = status(*c, id);
    EXPECT_EQ(ahead.upstream, "origin/main");
    EXPECT_EQ(ahead.ahead, 1u);

    auto pushed = ask<sm::GitActionResult>(*c, cm::GitPush{id});
    EXPECT_EQ(pushed.action, wire::GitAction::Push);
    EXPECT_EQ(git_in(remote, {"rev-parse", "main"}), git_in(work, {"rev-parse", "HEAD"}));

    const fs::path other = dir_->path() / "other";
    git_in(dir_->path(), {"clone", "-q", remote.string(), other.string()});
    git_in(other, {"config", "user.name", "Other"});
    git_in(other, {"config", "user.email", "other@example.invalid"});
    commit_file(other, "g.txt", "g\n", "add g");
    git_in(other, {"push", "-q"});
    auto pulled = ask<sm::GitActionResult>(*c, cm::GitPull{id});
    EXPECT_EQ(pulled.action, wire::GitAction::Pull);
    EXPECT_EQ(read_file(work / "g.txt"), "g\n");

    // A branch made and switched to outside the daemon shows in the next status.
    git_in(work, {"switch", "-q", "-c", "feature"});
    auto switched = status(*c, id);
    EXPECT_EQ(switched.branch, "feature");
    EXPECT_FALSE(switched.upstream);

    auto empty = ask<sm::GitActionError>(*c, cm::GitCommit{id, " \n "});
    EXPECT_EQ(empty.message, "commit message cannot be empty");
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
    const Uuid id = create_project(*c, repo);

    auto refused = ask<sm::WorktreeError>(*c, cm::CreateWorktree{id, "x", "--upload-pack=x"});
    EXPECT_EQ(refused.message, "base_ref may not start with '-'");
    auto bad_name = ask<sm::WorktreeError>(*c, cm::CreateWorktree{id, "--upload-pack=x", std::nullopt});
    EXPECT_EQ(bad_name.message, "short_desc may not start with '-' or '.'");
    EXPECT_FALSE(fs::exists(repo / ".git/ran"));
    EXPECT_FALSE(fs::exists(repo / "worktrees"));
    EXPECT_EQ(git_in(repo, {"branch", "--format=%(refname:short)"}), "main\n");

    const auto wt = ask<sm::WorktreeCreated>(*c, cm::CreateWorktree{id, "feat", "main"}).worktree;
    EXPECT_EQ(wt.path, (repo / "worktrees/feat").string());
    EXPECT_EQ(wt.branch, "wt/feat");
    EXPECT_EQ(wt.base_sha + "\n", git_in(repo, {"rev-parse", "main"}));
    EXPECT_TRUE(fs::exists(repo / "worktrees/feat/a.txt"));

    auto listed = ask<sm::WorktreeList>(*c, cm::ListWorktrees{id});
    ASSERT_EQ(listed.worktrees.size(), 1u);
    const auto& entry = listed.worktrees[0];
    EXPECT_EQ(entry.branch, "wt/feat");
    EXPECT_EQ(entry.base_sha, wt.base_sha);
    EXPECT_FALSE(entry.dirty);

    auto removed = ask<sm::WorktreeRemoved>(*c, cm::RemoveWorktree{id, wt.path, false});
    EXPECT_EQ(removed.path, wt.path);
    EXPECT_FALSE(fs::exists(repo / "worktrees/feat"));
    EXPECT_EQ(git_in(repo, {"branch", "--format=%(refname:short)"}), "main\n");
    EXPECT_TRUE(ask<sm::WorktreeList>(*c, cm::ListWorktrees{id}).worktrees.empty());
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
    const Uuid id = create_project(*c, repo);

    auto refused = ask<sm::WorktreeError>(*c, cm::CreateWorktree{id, "out", "main"});
    EXPECT_EQ(refused.message, "worktree directory " + (repo / "worktrees/out").string() + " leads out of the project");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(git_in(repo, {"branch", "--format=%(refname:short)"}), "main\n");

    fs::remove(repo / "worktrees");
    const std::string path = ask<sm::WorktreeCreated>(*c, cm::CreateWorktree{id, "work", "main"}).worktree.path;
    commit_file(repo / "worktrees/work", "b.txt", "b\n", "only here");
    auto kept = ask<sm::WorktreeError>(*c, cm::RemoveWorktree{id, path, false});
    EXPECT_EQ(
        kept.message,
        "branch wt/work is not fully merged; the worktree and its branch were kept (remove with force to delete both)");
    EXPECT_TRUE(fs::exists(repo / "worktrees/work/b.txt"));
    EXPECT_EQ(git_in(repo, {"branch", "--format=%(refname:short)"}), "main\nwt/work\n");

    ask<sm::WorktreeRemoved>(*c, cm::RemoveWorktree{id, path, true});
    EXPECT_FALSE(fs::exists(repo / "worktrees/work"));
    EXPECT_EQ(git_in(repo, {"branch", "--format=%(refname:short)"}), "main\n");
}

TEST_F(GitE2e, HangingHookIsKilledAndTheDaemonKeepsServing) {
    const fs::path repo = dir_->path() / "hang";
    init_repo(repo);
    commit_file(repo, "a.txt", "a\n", "base");
    const fs::path pidfile = dir_->path() / "hook.pid";
    fs::create_directories(repo / ".git/hooks");
    write_file(repo / ".git/hooks/pre-commit",
               "#!/bin/sh\necho $$ > " + toml_quoted(pidfile.string()) + "\nexec sleep 600\n");
    fs::permissions(repo / ".git/hooks/pre-commit", fs::perms::owner_all);
    write_file(repo / "a.txt", "b\n");
    git_in(repo, {"add", "a.txt"});

    auto a = connect();
    auto b = connect();
    const Uuid id = create_project(*a, repo);
    a->send(cm::GitCommit{id, "hangs"});
    ASSERT_TRUE(wait_until([&] { return fs::exists(pidfile) && !read_file(pidfile).empty(); }));
    // While the commit hangs another client is served.
    EXPECT_EQ(changes(status(*b, id).staged), "M:a.txt|");
    EXPECT_EQ(a->count(wire::ServerMessage::Kind::GitActionError), 0u);

    auto failed = a->next<sm::GitActionError>({}, std::chrono::seconds(60));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->action, wire::GitAction::Commit);
    EXPECT_EQ(failed->message, "git timed out after 5 s");
    const std::string hook_pid = read_file(pidfile).substr(0, read_file(pidfile).find('\n'));
    EXPECT_TRUE(wait_until([&] {
        auto stat = platform::read_proc_stat(static_cast<std::uint32_t>(std::stoul(hook_pid)));
        return !stat || stat->state == 'Z';
    })) << "hook still running";
    EXPECT_EQ(changes(status(*a, id).staged), "M:a.txt|");
}

}  // namespace
}  // namespace velk::test
