#pragma once
// Root's own agent runs only in a folder root alone could change: the fixture of the tests that
// try it, a daemon run as root beside a throw-away account, with workspaces of root's to shape and
// the account's own folder and files to shape them with.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "e2e/teams_fixture.hpp"

namespace velk::test::teams {

class RootsFolders : public TeamsRunAs {
protected:
    void SetUp() override {
        TeamsRunAs::SetUp();
        if (IsSkipped()) return;
        // The account reaches the test's directory but may change nothing in it.
        fs::permissions(dir.path(), fs::perms(0755));
        theirs_ = dir.path() / "theirs";
        fs::create_directories(theirs_);
        give(theirs_);
        write_file(theirs_ / "notes.md", "their notes");
        give(theirs_ / "notes.md");
    }

    void give(const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), account_->uid(), account_->gid()), 0) << p; }
    // A file of root's (made with its folders), and one the account owns.
    static fs::path roots(const fs::path& p, const std::string& text = "root's\n", mode_t mode = 0644) {
        fs::create_directories(p.parent_path());
        write_file(p, text);
        EXPECT_EQ(::chmod(p.c_str(), mode), 0) << p;
        return p;
    }
    fs::path theirs(const fs::path& p) {
        roots(p, "theirs\n");
        give(p);
        return p;
    }
    // A folder of root's (made with its folders) that the members of the account's group may write.
    fs::path their_groups(const fs::path& p) {
        fs::create_directories(p);
        EXPECT_EQ(::chown(p.c_str(), 0, account_->gid()), 0) << p;
        EXPECT_EQ(::chmod(p.c_str(), 0775), 0) << p;
        return p;
    }
    std::string its_owner() const { return "its owner " + user_; }
    std::string its_group() const { return "the members of group " + user_ + " (" + user_ + ")"; }
    // A workspace of root's that other accounts may read: a git repository with a commit.
    fs::path roots_workspace(const std::string& name) {
        const fs::path ws = dir.path() / name;
        fs::create_directories(ws);
        fs::permissions(ws, fs::perms(0755));
        roots(ws / "README.md");
        EXPECT_TRUE(run_shell("git -C '" + ws.string() + "' init -q && git -C '" + ws.string() +
                              "' -c user.name=r -c user.email=r@example.com commit -q --allow-empty -m base"));
        return ws;
    }
    void git_config(const fs::path& ws, const std::string& key, const std::string& value) {
        ASSERT_TRUE(run_shell("git -C '" + ws.string() + "' config " + key + " '" + value + "'"));
    }
    // A hooks folder of the account's, named by the workspace's .git/config; the entry a refusal
    // names (the account's folder on the way to it).
    fs::path their_hooks_in_config(const fs::path& ws) {
        fs::create_directories(theirs_ / "hooks");
        give(theirs_ / "hooks");
        git_config(ws, "core.hooksPath", (theirs_ / "hooks").string());
        return theirs_;
    }
    static std::string refusal(const std::string& what, const fs::path& ws, const fs::path& entry,
                               const std::string& who) {
        return what + " in " + ws.string() + ": " + entry.string() + " can be changed by " + who;
    }

    fs::path theirs_;
};

// One way a workspace of root's is put in another account's hands: what it arranges, the entry a
// refusal names, and who it says could change it.
struct WorkspaceShape {
    std::string name;
    std::function<fs::path(const fs::path& ws)> arrange;
    std::string who;
};

}  // namespace velk::test::teams
