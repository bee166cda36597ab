// Root's repositories that another local account can change, the daemon running as root: the
// account arms a program of its own (a monitor, an external diff, an ssh command, hooks) where git
// takes configuration from, and no git request of the operator runs it as root, while plain root
// git in the same tree does.
#include <gtest/gtest.h>
#include <linux/posix_acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <functional>
#include <sstream>

#include "e2e/other_account_fixture.hpp"
#include "platform/os_users.hpp"
#include "support/git_repo.hpp"

namespace velk::test::git_config_control {
namespace {

using namespace accounts;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

// An access list that lets `uid` read and write besides the owner.
void let_write(const fs::path& file, uid_t uid) {
    std::string value;
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) value.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    put(2, 4);
    const std::uint32_t none = 0xffffffff;
    for (auto [tag, perm, id] : std::vector<std::tuple<unsigned, unsigned, std::uint32_t>>{{ACL_USER_OBJ, 6, none},
                                                                                           {ACL_USER, 6, uid},
                                                                                           {ACL_GROUP_OBJ, 4, none},
                                                                                           {ACL_MASK, 6, none},
                                                                                           {ACL_OTHER, 4, none}}) {
        put(tag, 2);
        put(perm, 2);
        put(id, 4);
    }
    ASSERT_EQ(::setxattr(file.c_str(), "system.posix_acl_access", value.data(), value.size(), 0), 0)
        << std::strerror(errno);
}

class GitConfigControl : public OtherAccount {
protected:
    // Root's repository at `repo`: a commit, a change and a new file, an upstream reached over ssh
    // (which root's own configuration answers with /bin/false), and its project.
    Uuid root_repository(const fs::path& repo, bool shared = false) {
        if (shared) {
            fs::create_directories(repo.parent_path());
            git_in(repo.parent_path(), {"init", "-q", "-b", "main", "--shared=group", repo.filename().string()});
        }
        init_repo(repo);
        commit_file(repo, "a.txt", "a\n", "first");
        git_in(repo, {"remote", "add", "origin", "ssh://example.invalid/r.git"});
        for (const auto& [key, value] :
             std::vector<std::pair<std::string, std::string>>{{"branch.main.remote", "origin"},
                                                              {"branch.main.merge", "refs/heads/main"},
                                                              {"core.sshCommand", "/bin/false"}})
            git_in(repo, {"config", key, value});
        write_file(repo / "a.txt", "changed\n");
        write_file(repo / "b.txt", "new\n");
        return create_project(repo);
    }

    // Root's repository `source` as the submodule "sub" of `repo`, committed; its git directory.
    fs::path with_submodule(const fs::path& repo) {
        const fs::path source = repo.parent_path() / (repo.filename().string() + "-sub");
        init_repo(source);
        commit_file(source, "s.txt", "s\n", "sub");
        git_in(repo, {"-c", "protocol.file.allow=always", "submodule", "add", "-q", source.string(), "sub"});
        git_in(repo, {"commit", "-q", "-m", "sub"});
        return repo / ".git" / "modules" / "sub";
    }

    // The program the account arms in shape `n`: it notes who ran it and fails.
    fs::path recorder(int n) {
        const fs::path program = home_ / ("rec-" + std::to_string(n) + ".sh");
        as_account("printf '#!/bin/sh\\nid -u >> " + marker(n).string() + "\\nexit 1\\n' > " + program.string() +
                   " && chmod 755 " + program.string());
        return program;
    }
    fs::path marker(int n) const { return home_ / ("ran-" + std::to_string(n)); }
    // Configuration that runs the program at a status, a diff and an ssh connection.
    std::string payload(const fs::path& program) const {
        const std::string p = program.string();
        return "[core]\n\tfsmonitor = " + p + "\n\tsshCommand = " + p + "\n[diff]\n\texternal = " + p + "\n";
    }
    // The account appends `text` to `file`, keeping whose it is.
    void account_appends(const fs::path& file, const std::string& text) {
        as_account("printf '%s' '" + text + "' >> " + file.string());
    }
    // The users that ran the program of shape `n`, one a line.
    std::string runs(std::size_t n) const { return runs(static_cast<int>(n)); }
    std::string runs(int n) const { return fs::exists(marker(n)) ? read_file(marker(n)) : ""; }
    bool ran_as_root(int n) const {
        std::istringstream lines(runs(n));
        for (std::string line; std::getline(lines, line);)
            if (line == "0") return true;
        return false;
    }
    // Plain root git, configured as the daemon's is.
    void root_git(const std::string& args) {
        std::string command;
        for (const auto& [name, value] : root_git_env_) command += name + "='" + value + "' ";
        (void)run_shell(command + "git " + args + " >/dev/null 2>&1");
    }
};

struct Shape {
    std::string name;
    bool shared;  // made with git init --shared=group
    // Makes root's repository `repo` into this shape and has the account arm program `n` there;
    // where the refusal says the account could change it (none: git runs, kept out of that part).
    std::function<std::optional<fs::path>(const fs::path& repo, int n)> arm;
    // Plain root git in the tree that runs what was armed.
    std::function<std::string(const fs::path& repo)> control;
};

std::string status_in(const fs::path& dir) { return "-C '" + dir.string() + "' status"; }

TEST_F(GitConfigControl, RootsGitRunsNoProgramAnotherAccountCanName) {
    const gid_t group = account_->gid();
    const auto give_group = [group](const fs::path& path, mode_t mode) {
        ASSERT_EQ(::chown(path.c_str(), 0, group), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    };
    const std::vector<Shape> shapes = {
        {"a repository shared with a group (git init --shared=group)", true,
         [&](const fs::path& repo, int n) -> std::optional<fs::path> {
             EXPECT_TRUE(run_shell("chgrp -R " + std::to_string(group) + " '" + (repo / ".git").string() + "'"));
             account_appends(repo / ".git" / "config", payload(recorder(n)));
             return repo / ".git";
         },
         status_in},
        {"a configuration its group may write", false,
         [&](const fs::path& repo, int n) -> std::optional<fs::path> {
             give_group(repo / ".git" / "config", 0664);
             account_appends(repo / ".git" / "config", payload(recorder(n)));
             return repo / ".git" / "config";
         },
         status_in},
        {"a configuration of the account's in root's .git", false,
         [&](const fs::path& repo, int n) -> std::optional<fs::path> {
             EXPECT_EQ(::chown((repo / ".git" / "config").c_str(), account_->uid(), group), 0);
             account_appends(repo / ".git" / "config", payload(recorder(n)));
             return repo / ".git" / "config";
         },
         status_in},
        {"a configuration its access list lets the account write", false,
         [&](const fs::path& repo, int n) -> std::optional<fs::path> {
             let_write(repo / ".git" / "config", account_->uid());
             account_appends(repo / ".git" / "config", payload(recorder(n)));
             return repo / ".git" / "config";
         },
         status_in},
        {"hooks every account may write", false,
         [&](const fs::path& repo, int n) -> std::optional<fs::path> {
             ::chmod((repo / ".git" / "hooks").c_str(), 0777);
             const fs::path program = recorder(n);
             for (const char* hook : {"pre-commit", "reference-transaction", "post-checkout", "post-merge", "pre-push"})
                 as_account("cp " + program.string() + " " + (repo / ".git" / "hooks" / hook).string());
             return repo / ".git" / "hooks";
         },
         [](const fs::path& repo) { return "-C '" + repo.string() + "' commit -q --allow-empty -m control"; }},
        {"an included file its group may write", false,
         [&](const fs::path& repo, int n) -> std::optional<fs::path> {
             const fs::path included = repo.parent_path() / (repo.filename().string() + "-included.cfg");
             write_file(included, "");
             give_group(included, 0664);
             git_in(repo, {"config", "include.path", included.string()});
             account_appends(included, payload(recorder(n)));
             return included;
         },
         status_in},
        {"a submodule whose configuration its group may write", false,
         [&](const fs::path& repo, int n) -> std::optional<fs::path> {
             const fs::path config = with_submodule(repo) / "config";
             give_group(config, 0664);
             account_appends(config, payload(recorder(n)));
             return std::nullopt;
         },
         status_in},
        {"a submodule whose configuration includes a file its group may write", false,
         [&](const fs::path& repo, int n) -> std::optional<fs::path> {
             const fs::path included = repo.parent_path() / (repo.filename().string() + "-included.cfg");
             write_file(included, "");
             give_group(included, 0664);
             git_in(with_submodule(repo), {"config", "include.path", included.string()});
             account_appends(included, payload(recorder(n)));
             return std::nullopt;
         },
         status_in},
        {"a linked worktree whose own configuration its group may write", false,
         [&](const fs::path& repo, int n) -> std::optional<fs::path> {
             git_in(repo, {"config", "extensions.worktreeConfig", "true"});
             git_in(repo, {"worktree", "add", "-q", "-b", "side", "worktrees/side"});
             const fs::path config = repo / ".git" / "worktrees" / "side" / "config.worktree";
             write_file(config, "");
             give_group(config, 0664);
             account_appends(config, payload(recorder(n)));
             return std::nullopt;
         },
         [](const fs::path& repo) { return status_in(repo / "worktrees" / "side"); }},
    };

    const std::set<K> actions{K::GitActionResult, K::GitActionError};
    for (std::size_t n = 0; n < shapes.size(); ++n) {
        const auto& shape = shapes[n];
        SCOPED_TRACE(shape.name);
        const fs::path repo = dir.path() / ("shape-" + std::to_string(n));
        const Uuid id = root_repository(repo, shape.shared);
        const auto refused_at = shape.arm(repo, static_cast<int>(n));
        cm::CreateTeam team;
        team.name = "team-" + std::to_string(n);
        team.working_dir = repo.string();
        team.headless = true;
        auto created = ask(team, {K::TeamCreated, K::Error});
        ASSERT_TRUE(created.get_if<sm::TeamCreated>()) << error_text(created);
        cm::TeamMerge merge;
        merge.team_id = created.get_if<sm::TeamCreated>()->team.id;
        merge.dry_run = false;
        const std::vector<std::pair<wire::ClientMessage, std::set<K>>> requests = {
            {cm::GitStatus{id}, {K::GitStatusResult, K::GitError}},
            {cm::GitDiff{id, "a.txt", false}, {K::GitDiffResult, K::GitError}},
            {cm::GitStage{id, {"b.txt"}}, actions},
            {cm::GitCommit{id, "from the operator"}, actions},
            {cm::GitPull{id}, actions},
            {cm::GitPush{id}, actions},
            {cm::CreateWorktree{id, "made", std::string("HEAD")}, {K::WorktreeCreated, K::WorktreeError}},
            {cm::ListWorktrees{id}, {K::WorktreeList, K::WorktreeError}},
            {merge, {K::TeamMergeResult, K::Error}},
        };
        for (const auto& [request, kinds] : requests) {
            const auto reply = ask(request, kinds);
            const std::string asked = wire::serialize_client_message(request);
            if (refused_at) {
                const std::string why = error_text(reply);
                EXPECT_EQ(why.rfind("git was not run in ", 0), 0u) << asked << " -> " << why;
                EXPECT_NE(why.find(refused_at->string() + " can be changed by "), std::string::npos)
                    << asked << " -> " << why;
            } else if (request.kind() == wire::ClientMessage::Kind::GitStatus) {
                EXPECT_TRUE(reply.get_if<sm::GitStatusResult>()) << error_text(reply);
            }
        }
        EXPECT_FALSE(ran_as_root(static_cast<int>(n))) << "the armed program ran as these users:\n" << runs(n);
        root_git(shape.control(repo));
        EXPECT_TRUE(ran_as_root(static_cast<int>(n))) << "plain root git did not run it: the shape shows nothing";
    }
}

// A group that may write, but whose only member is root, is root's alone: git runs there.
TEST_F(GitConfigControl, AGroupWithNoOtherMemberChangesNothing) {
    for (uid_t member : platform::group_member_uids(0))
        if (member != 0) GTEST_SKIP() << "root's group has other members here";
    const fs::path repo = dir.path() / "root-group";
    const Uuid id = root_repository(repo);
    ASSERT_EQ(::chmod((repo / ".git" / "config").c_str(), 0664), 0);
    ASSERT_EQ(::chmod((repo / ".git").c_str(), 02775), 0);
    auto status = ask(cm::GitStatus{id}, {K::GitStatusResult, K::GitError});
    EXPECT_TRUE(status.get_if<sm::GitStatusResult>()) << error_text(status);
}

}  // namespace
}  // namespace velk::test::git_config_control
