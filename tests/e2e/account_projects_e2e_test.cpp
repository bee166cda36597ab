// The operator's projects in folders another local account owns, with the daemon running as
// root: git works there as that account (whatever root's git would trust), and a folder is known
// by who owns it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "e2e/other_account_fixture.hpp"

namespace velk::test::account_projects {
namespace {

using namespace accounts;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

uid_t owner_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_uid;
}

// The account's repository runs a program of its own at every status (core.fsmonitor), which
// notes who ran it. Root's git trusts every repository: run as root, that program would be root's.
TEST_F(OtherAccount, ProjectGitRunsAsTheAccountThatOwnsTheRepository) {
    const fs::path repo = home_ / "repo";
    const fs::path marker = home_ / "ran-as";
    const fs::path monitor = home_ / "monitor.sh";
    as_account("printf '#!/bin/sh\\nid -u >> " + marker.string() + "\\n' > " + monitor.string() + " && chmod +x " +
               monitor.string() + " && git init -q -b main " + repo.string() + " && cd " + repo.string() +
               " && git config user.name them && git config user.email them@example.invalid && echo a > a.txt &&"
               " git add a.txt && git commit -q -m base && git config core.fsmonitor " + monitor.string() +
               " && echo b > b.txt");
    const Uuid id = create_project(repo);
    ASSERT_FALSE(id.is_nil());

    auto status = ask(cm::GitStatus{id}, {K::GitStatusResult, K::GitError});
    ASSERT_TRUE(status.get_if<sm::GitStatusResult>()) << error_text(status);
    EXPECT_TRUE(status.get_if<sm::GitStatusResult>()->is_repo);
    EXPECT_EQ(status.get_if<sm::GitStatusResult>()->untracked, std::vector<std::string>{"b.txt"});
    ASSERT_TRUE(fs::exists(marker)) << "the repository's monitor did not run";
    EXPECT_EQ(owner_of(marker), account_->uid());
    EXPECT_EQ(read_file(marker).find("0\n"), std::string::npos) << read_file(marker);

    // The operator's actions change the account's repository as the account would.
    auto staged = ask(cm::GitStage{id, {"b.txt"}}, {K::GitActionResult, K::GitActionError});
    EXPECT_TRUE(staged.get_if<sm::GitActionResult>()) << error_text(staged);
    auto committed = ask(cm::GitCommit{id, "from the operator"}, {K::GitActionResult, K::GitActionError});
    EXPECT_TRUE(committed.get_if<sm::GitActionResult>()) << error_text(committed);
    EXPECT_EQ(owner_of(repo / ".git" / "index"), account_->uid());
    auto made = ask(cm::CreateWorktree{id, "side", std::string("HEAD")}, {K::WorktreeCreated, K::WorktreeError});
    ASSERT_TRUE(made.get_if<sm::WorktreeCreated>()) << error_text(made);
    EXPECT_EQ(owner_of(repo / "worktrees" / "side"), account_->uid());
    auto listed = ask(cm::ListWorktrees{id}, {K::WorktreeList, K::WorktreeError});
    ASSERT_TRUE(listed.get_if<sm::WorktreeList>()) << error_text(listed);
    EXPECT_EQ(listed.get_if<sm::WorktreeList>()->worktrees.size(), 1u);

    std::istringstream runs(read_file(marker));
    for (std::string line; std::getline(runs, line);) EXPECT_EQ(line, std::to_string(account_->uid()));
}

}  // namespace
}  // namespace velk::test::account_projects
