// Whether a folder and all it holds, at any depth and wherever its links lead, is in the hands of
// root (and the account a program there runs as) alone, as root beside a real second account.
#include <gtest/gtest.h>
#include <linux/posix_acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/tree_control.hpp"
#include "support/local_account.hpp"
#include "support/test_support.hpp"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;
using velk::test::LocalAccount;
using velk::test::TempDir;
using velk::test::write_file;
using Kind = TreeControl::Kind;

class TreeControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        account_ = LocalAccount::create("tc", why);
        if (!account_) GTEST_SKIP() << why;
        fs::permissions(dir_.path(), fs::perms(0755));
        theirs_ = folder(dir_.path() / "theirs");
        give(theirs_);
        write_file(theirs_ / "notes.md", "theirs");
        give(theirs_ / "notes.md");
    }

    static fs::path folder(const fs::path& p, mode_t mode = 0755) {
        fs::create_directories(p);
        ::chmod(p.c_str(), mode);
        return p;
    }
    static fs::path file(const fs::path& p, mode_t mode = 0644) {
        fs::create_directories(p.parent_path());
        write_file(p, "x");
        ::chmod(p.c_str(), mode);
        return p;
    }
    void give(const fs::path& p) const { ASSERT_EQ(::lchown(p.c_str(), account_->uid(), account_->gid()), 0) << p; }

    // A tree of root's: folders, files, a link within it and one back to its own root.
    fs::path roots_tree(const std::string& name) {
        const fs::path ws = folder(dir_.path() / name);
        file(ws / "CLAUDE.md");
        file(ws / "docs" / "plan.md");
        file(ws / ".git" / "config");
        fs::create_symlink("docs/plan.md", ws / "plan.md");
        fs::create_symlink(ws, ws / "docs" / "loop");
        return ws;
    }

    TempDir dir_;
    std::unique_ptr<LocalAccount> account_;
    fs::path theirs_;
};

TEST_F(TreeControlTest, AnEntryAnotherAccountCouldChangeAnywhereThereIsNamed) {
    const std::string name = account_->name();
    struct Case {
        std::string what;
        std::function<fs::path(const fs::path& ws)> arrange;  // the entry it should name
        std::string who;
    };
    const std::vector<Case> cases{
        {"root's alone", [](const fs::path&) { return fs::path(); }, ""},
        {"their file five folders down",
         [&](const fs::path& ws) {
             const auto f = file(ws / "a" / "b" / "c" / "d" / "e" / "deep.md");
             give(f);
             return f;
         },
         "its owner " + name},
        {"root's file every account may write", [](const fs::path& ws) { return file(ws / "docs" / "open.md", 0666); },
         "every account"},
        {"root's folder their group may write",
         [&](const fs::path& ws) {
             const auto f = folder(ws / "shared", 0775);
             EXPECT_EQ(::chown(f.c_str(), 0, account_->gid()), 0);
             return f;
         },
         "the members of group " + name + " (" + name + ")"},
        {"a sticky folder every account may write", [](const fs::path& ws) { return folder(ws / "tmp", 01777); },
         "every account"},
        {"their link",
         [&](const fs::path& ws) {
             fs::create_symlink(ws / "CLAUDE.md", ws / "GEMINI.md");
             give(ws / "GEMINI.md");
             return ws / "GEMINI.md";
         },
         "its owner " + name},
        {"root's link out of the tree to their file",
         [&](const fs::path& ws) {
             fs::create_symlink(theirs_ / "notes.md", ws / "notes.md");
             return theirs_;
         },
         "its owner " + name},
        {"root's link to a folder of root's outside holding their file",
         [&](const fs::path& ws) {
             const auto outside = folder(dir_.path() / ("outside-" + ws.filename().string()));
             give(file(outside / "skills" / "SKILL.md"));
             fs::create_symlink(outside, ws / ".claude");
             return ws / ".claude" / "skills" / "SKILL.md";  // named as it is reached from the tree
         },
         "its owner " + name},
        {"root's link to a missing file in a sticky folder every account may write",
         [&](const fs::path& ws) {
             const auto open = folder(dir_.path() / ("open-" + ws.filename().string()), 01777);
             fs::create_symlink(open / "AGENTS.md", ws / "AGENTS.md");
             return open;
         },
         "every account"},
        {"a file an access list lets them write",
         [&](const fs::path& ws) {
             const auto f = file(ws / "opencode.json");
             std::string value;
             auto put = [&](std::uint32_t v, int bytes) {
                 for (int i = 0; i < bytes; ++i) value.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
             };
             put(2, 4);
             for (auto [tag, perm, id] : std::vector<std::array<std::uint32_t, 3>>{{ACL_USER_OBJ, 6, 0xffffffff},
                                                                                   {ACL_USER, 6, account_->uid()},
                                                                                   {ACL_GROUP_OBJ, 4, 0xffffffff},
                                                                                   {ACL_MASK, 6, 0xffffffff},
                                                                                   {ACL_OTHER, 4, 0xffffffff}}) {
                 put(tag, 2);
                 put(perm, 2);
                 put(id, 4);
             }
             if (::setxattr(f.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) != 0)
                 return fs::path("<no access lists here>");
             return f;
         },
         name + ", whom its access list lets write"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path ws = roots_tree("ws" + std::to_string(++n));
        const fs::path entry = c.arrange(ws);
        if (entry == "<no access lists here>") continue;
        const auto control = control_of_tree(ws, 0, TreeWalk{1000, {}});
        if (entry.empty()) {
            EXPECT_EQ(control.kind, Kind::none) << c.what << ": " << control.entry << " " << control.who;
            continue;
        }
        EXPECT_EQ(control.kind, Kind::other) << c.what;
        EXPECT_EQ(control.entry, entry) << c.what;
        EXPECT_EQ(control.who, c.who) << c.what;
        // Nothing of theirs is another's to them: a program running as them may work there.
        if (c.who.starts_with("its owner"))
            EXPECT_EQ(control_of_tree(ws, account_->uid(), TreeWalk{1000, {}}).kind, Kind::none) << c.what;
    }
}

// The way to the tree counts as much as what it holds: any folder on it that another account may
// write (outside a sticky one) may put another tree in its place.
TEST_F(TreeControlTest, AFolderOnTheWayThatAnotherAccountMayWriteIsNamed) {
    const fs::path open = folder(dir_.path() / "open", 0777);
    const fs::path ws = folder(open / "projects" / "ws");
    file(ws / "CLAUDE.md");
    auto control = control_of_tree(ws, 0, TreeWalk{1000, {}});
    EXPECT_EQ(control.kind, Kind::other);
    EXPECT_EQ(control.entry, open);
    EXPECT_EQ(control.who, "every account");
    // As /tmp is: sticky, so what root keeps there stays root's.
    ::chmod(open.c_str(), 01777);
    EXPECT_EQ(control_of_tree(ws, 0, TreeWalk{1000, {}}).kind, Kind::none);
}

// Every entry is looked at once, each folder walked once whatever leads to it (the loop back to
// the root included), and a tree of more entries than the limit is not taken as anyone's.
TEST_F(TreeControlTest, EachEntryIsSeenOnceAndALargerTreeThanTheLimitIsRefused) {
    const fs::path ws = roots_tree("ws");
    std::multiset<std::string> seen;
    const auto all = control_of_tree(ws, 0, TreeWalk{1000, [&](const fs::path& p, const struct stat&) {
                                                         seen.insert(p.lexically_relative(ws).string());
                                                     }});
    EXPECT_EQ(all.kind, Kind::none);
    const std::multiset<std::string> expected{"CLAUDE.md", "docs",        "docs/plan.md", "docs/loop",
                                              ".git",      ".git/config", "plan.md"};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(control_of_tree(ws, 0, TreeWalk{expected.size(), {}}).kind, Kind::none);
    const auto over = control_of_tree(ws, 0, TreeWalk{expected.size() - 1, {}});
    EXPECT_EQ(over.kind, Kind::too_many);
    EXPECT_EQ(over.entry, ws);
}

}  // namespace
}  // namespace velk::platform
