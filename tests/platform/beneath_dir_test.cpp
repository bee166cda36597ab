// Writes, reads and removals beneath a directory handle never leave it, follow no link an
// account could plant there, and replace files whole; with openat2 and walking one name at a time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/beneath_dir.hpp"
#include "support/test_support.hpp"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;
using velk::test::read_file;
using velk::test::TempDir;
using velk::test::write_file;

using Parts = std::vector<std::string>;

class BeneathDirTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { use_openat2_for_test(GetParam()); }
    void TearDown() override { use_openat2_for_test(true); }
};

INSTANTIATE_TEST_SUITE_P(Resolution, BeneathDirTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "one_name_at_a_time"; });

// The errno an operation was refused with; 0 when it went through.
int refusal(const std::function<void()>& op) {
    try {
        op();
    } catch (const BeneathError& e) {
        return e.code();
    }
    return 0;
}

std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST_P(BeneathDirTest, CreatesParentsAndReplacesFilesWhole) {
    TempDir tmp;
    auto dir = BeneathDir::open(tmp.path().string());
    dir.create_directories({".github", "deep"});
    dir.replace_file({".github", "deep", "f.md"}, "first\n");
    EXPECT_EQ(read_file(tmp.path() / ".github/deep/f.md"), "first\n");

    // The permission bits stay, less the set-ID ones.
    ::chmod((tmp.path() / ".github/deep/f.md").c_str(), 04750);
    dir.replace_file({".github", "deep", "f.md"}, "");
    EXPECT_EQ(read_file(tmp.path() / ".github/deep/f.md"), "");
    EXPECT_EQ(fs::status(tmp.path() / ".github/deep/f.md").permissions() & fs::perms::mask,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // No temporary file is left beside it.
    EXPECT_EQ(entries(tmp.path() / ".github/deep"), 1u);
    // A name as long as the file system takes is replaced the same way.
    const std::string longest = std::string(252, 'l') + ".md";
    dir.replace_file({".github", "deep", longest}, "long");
    EXPECT_EQ(read_file(tmp.path() / ".github/deep" / longest), "long");
    EXPECT_EQ(entries(tmp.path() / ".github/deep"), 2u);

    // Created only where nothing is; read back whole.
    EXPECT_TRUE(dir.create_file({"new.md"}, "seed"));
    EXPECT_FALSE(dir.create_file({"new.md"}, "other"));
    EXPECT_EQ(dir.read_file({"new.md"}), "seed");
    EXPECT_EQ(dir.read_file({"missing.md"}), std::nullopt);
    EXPECT_EQ(dir.read_file({"no-dir", "missing.md"}), std::nullopt);

    // Copies and links are made the same way.
    {
        UniqueFd source(::open((tmp.path() / "new.md").c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_TRUE(dir.create_file_from({"copy.md"}, source.get(), 0640));
        EXPECT_FALSE(dir.create_link({"copy.md"}, "new.md"));
        EXPECT_TRUE(dir.create_link({"link.md"}, "new.md"));
    }
    EXPECT_EQ(read_file(tmp.path() / "copy.md"), "seed");
    EXPECT_EQ(fs::read_symlink(tmp.path() / "link.md"), "new.md");

    auto sub = dir.subdir({".github"});
    sub.replace_file({"g.md"}, "g");
    EXPECT_EQ(read_file(tmp.path() / ".github/g.md"), "g");
    EXPECT_EQ(refusal([&] { dir.remove({".github"}); }), ENOTEMPTY);
    EXPECT_TRUE(dir.remove_tree({".github"}));
    EXPECT_FALSE(fs::exists(tmp.path() / ".github"));
    EXPECT_FALSE(dir.remove({".github"}));
    EXPECT_FALSE(dir.remove_tree({"no-dir", "x"}));
}

// A set of files replaced together: each ends whole, a name given twice ends as the later one,
// and a refusal on the way leaves every file as it was, with no temporary file behind.
TEST_P(BeneathDirTest, ReplacesASetOfFilesTogether) {
    TempDir tmp;
    auto dir = BeneathDir::open(tmp.path().string());
    dir.create_directories({"sub"});
    write_file(tmp.path() / "old.md", "old");
    dir.replace_files({{{"old.md"}, "new"}, {{"sub", "a.md"}, "a"}, {{"sub", "a.md"}, "a2"}, {{"b.md"}, "b"}});
    EXPECT_EQ(read_file(tmp.path() / "old.md"), "new");
    EXPECT_EQ(read_file(tmp.path() / "sub/a.md"), "a2");
    EXPECT_EQ(read_file(tmp.path() / "b.md"), "b");
    EXPECT_EQ(entries(tmp.path() / "sub"), 1u);

    fs::create_symlink(tmp.path() / "b.md", tmp.path() / "link.md");
    std::size_t failed = 0;
    EXPECT_EQ(refusal([&] {
                  dir.replace_files({{{"old.md"}, "newer"}, {{"link.md"}, "x"}, {{"b.md"}, "b2"}}, &failed);
              }),
              ELOOP);
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(read_file(tmp.path() / "old.md"), "new");
    EXPECT_EQ(read_file(tmp.path() / "b.md"), "b");
    EXPECT_EQ(entries(tmp.path()), 4u);
}

TEST_P(BeneathDirTest, RefusesEveryWayOutAndEveryLink) {
    TempDir tmp;
    const fs::path root = tmp.path() / "home";
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(root / "adir");
    fs::create_directories(outside / "inner");
    write_file(outside / "victim.md", "keep");
    write_file(outside / "inner" / "kept.md", "keep");
    write_file(root / "real.md", "real");
    fs::create_symlink(outside, root / ".claude");                  // a directory leading out
    fs::create_symlink(outside / "victim.md", root / "AGENTS.md");  // a file leading out
    fs::create_symlink("real.md", root / "CLAUDE.md");              // a link that stays inside
    fs::create_symlink(outside / "made-by-root.md", root / "dangling.md");
    ::mkfifo((root / "pipe").c_str(), 0600);
    auto dir = BeneathDir::open(root.string());

    struct Case {
        const char* what;
        std::function<void()> op;
        int code;
    } cases[] = {
        {"file below a linked directory",
         [&] {
             dir.replace_file({".claude", "CLAUDE.md"}, "x");
         },
         ELOOP},
        {"directories below a linked one",
         [&] {
             dir.create_directories({".claude", "new"});
         },
         ELOOP},
        {"linked directory as a handle", [&] { dir.subdir({".claude"}); }, ELOOP},
        {"replace a link leading out", [&] { dir.replace_file({"AGENTS.md"}, "x"); }, ELOOP},
        {"replace a link that stays inside", [&] { dir.replace_file({"CLAUDE.md"}, "x"); }, ELOOP},
        {"replace a dangling link", [&] { dir.replace_file({"dangling.md"}, "x"); }, ELOOP},
        {"create below a linked directory",
         [&] {
             dir.create_file({".claude", "new.md"}, "x");
         },
         ELOOP},
        {"read through a link", [&] { dir.read_file({"AGENTS.md"}); }, ELOOP},
        {"read below a linked directory",
         [&] {
             dir.read_file({".claude", "victim.md"});
         },
         ELOOP},
        {"read a pipe", [&] { dir.read_file({"pipe"}); }, EINVAL},
        {"remove below a linked directory",
         [&] {
             dir.remove({".claude", "victim.md"});
         },
         ELOOP},
        {"remove a tree below a linked directory",
         [&] {
             dir.remove_tree({".claude", "inner"});
         },
         ELOOP},
        {"a way up",
         [&] {
             dir.replace_file({"..", "outside", "victim.md"}, "x");
         },
         EXDEV},
        {"a name with a slash", [&] { dir.create_directories({"a/b"}); }, EXDEV},
        {"a directory as a file", [&] { dir.replace_file({"adir"}, "x"); }, EISDIR},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.op), c.code) << c.what;

    // A dangling link is an entry: not created through, and left alone.
    EXPECT_FALSE(dir.create_file({"dangling.md"}, "x"));
    // Links themselves are removed, never what they point to.
    EXPECT_TRUE(dir.remove_tree({".claude"}));
    EXPECT_TRUE(dir.remove({"AGENTS.md"}));

    EXPECT_EQ(read_file(outside / "victim.md"), "keep");
    EXPECT_EQ(read_file(outside / "inner" / "kept.md"), "keep");
    EXPECT_EQ(entries(outside), 2u);
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root / "dangling.md")));
    EXPECT_EQ(read_file(root / "real.md"), "real");
    EXPECT_EQ(beneath_error_text(EXDEV), "a path led outside of the filesystem");
}

TEST_P(BeneathDirTest, GivesWhatItCreatesAndWholeTreesWithoutFollowingLinks) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs the right to change owners";
    TempDir tmp;
    const fs::path root = tmp.path() / "theirs";
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(root);
    fs::create_directories(outside);
    write_file(outside / "root-only", "x");
    const FileOwner other{65534, 65534};
    ASSERT_EQ(::chown(root.c_str(), other.uid, other.gid), 0);

    auto dir = BeneathDir::open(root.string());
    dir.give_created_to_directory_owner();
    dir.create_directories({".velk", "skills"});
    dir.replace_file({".velk", "team.json"}, "{}");
    dir.create_file({"AGENTS.md"}, "a");
    for (const char* p : {".velk", ".velk/skills", ".velk/team.json", "AGENTS.md"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((root / p).c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, other.uid) << p;
    }

    // A tree the daemon made (its own) is given away; a link in it and the file it points to
    // are not confused, and a second name of an outside file is left alone.
    const fs::path mine = tmp.path() / "mine";
    fs::create_directories(mine / "sub");
    write_file(mine / "sub" / "f", "f");
    fs::create_symlink(outside / "root-only", mine / "sub" / "link");
    fs::create_hard_link(outside / "root-only", mine / "hard");
    BeneathDir::open(mine.string()).give_tree_to(other);
    auto owner_of = [](const fs::path& p) {
        struct stat st {};
        ::lstat(p.c_str(), &st);
        return st.st_uid;
    };
    for (const char* p : {"", "sub", "sub/f", "sub/link"}) EXPECT_EQ(owner_of(mine / p), other.uid) << p;
    EXPECT_EQ(owner_of(outside / "root-only"), 0u);
}

TEST_P(BeneathDirTest, APinnedEntryRefusesALinkSwappedInAfterItsPathWasResolved) {
    TempDir tmp;
    const fs::path root = tmp.path() / "root";
    fs::create_directories(root / "a" / "b");
    fs::create_directories(tmp.path() / "outside" / "b");
    auto pinned = pin_below(root, root / "a" / "b" / "f.md");
    EXPECT_EQ(pinned.name, "f.md");
    write_file(pinned.path(), "through the handle");
    EXPECT_EQ(read_file(root / "a" / "b" / "f.md"), "through the handle");

    // The folder is resolved; then another account swaps a folder on the way for a link.
    fs::rename(root / "a", root / "a-old");
    fs::create_symlink(tmp.path() / "outside", root / "a");
    EXPECT_EQ(refusal([&] { pin_below(root, root / "a" / "b" / "f.md"); }), ELOOP);
    EXPECT_EQ(refusal([&] { pin_below(root, tmp.path() / "elsewhere.md"); }), EXDEV);
    EXPECT_TRUE(fs::is_empty(tmp.path() / "outside" / "b"));
}

// A path walked from the top: this account's links (relative, absolute, through "..") lead where
// the kernel would take them; another account's link leads nowhere.
TEST(BeneathPaths, APathFromTheTopFollowsOnlyTheProcesssOwnLinks) {
    TempDir tmp;
    const fs::path t = tmp.path();
    fs::create_directories(t / "real" / "inner");
    fs::create_directories(t / "closed");
    fs::create_directory_symlink("real/inner", t / "rel");
    fs::create_directory_symlink(t / "real", t / "abs");
    fs::create_directory_symlink("../real", t / "real" / "up");
    fs::create_symlink("loop", t / "loop");
    const struct {
        fs::path path;
        fs::path lands_in;
    } follows[] = {
        {t / "rel" / "f", t / "real" / "inner"},
        {t / "abs" / "inner" / "f", t / "real" / "inner"},
        {t / "real" / "up" / "up" / "inner" / "f", t / "real" / "inner"},
        {t / "rel" / ".." / "f", t / "real"},
        {t / "real" / "." / "inner" / "f/", t / "real" / "inner"},
    };
    for (const auto& c : follows) {
        auto pinned = pin_along_own_links(c.path);
        EXPECT_EQ(pinned.name, "f") << c.path;
        EXPECT_EQ(fs::canonical(pinned.folder.path_of("")), fs::canonical(c.lands_in)) << c.path;
    }
    // The last name is not looked at: a link there is the entry itself.
    EXPECT_EQ(pin_along_own_links(t / "abs").name, "abs");
    EXPECT_EQ(refusal([&] { pin_along_own_links(t / "loop" / "f"); }), ELOOP);
    EXPECT_EQ(refusal([&] { pin_along_own_links(t / "missing" / "f"); }), ENOENT);
    EXPECT_EQ(refusal([&] { pin_along_own_links(t / "real" / ".."); }), EINVAL);
    EXPECT_EQ(refusal([&] { pin_along_own_links("relative/f"); }), EINVAL);

    if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another account needs root";
    fs::create_directory_symlink(t / "closed", t / "theirs");
    ASSERT_EQ(::lchown((t / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_EQ(refusal([&] { pin_along_own_links(t / "theirs" / "f"); }), ELOOP);
    EXPECT_EQ(refusal([&] { pin_along_own_links(t / "abs" / ".." / "theirs" / "f"); }), ELOOP);
}

// An entry opened from the top is a file or a folder, reached as folders are, its last name too.
TEST(BeneathPaths, AnEntryFromTheTopIsReachedAsAFolderIs) {
    TempDir tmp;
    const fs::path t = tmp.path();
    fs::create_directories(t / "real");
    write_file(t / "real" / "f", "content");
    fs::create_symlink(t / "real" / "f", t / "to-file");
    fs::create_directory_symlink("real", t / "to-dir");
    ::mkfifo((t / "fifo").c_str(), 0600);
    auto read_through = [](int fd) {
        char buf[16];
        auto n = ::read(fd, buf, sizeof buf);
        return n < 0 ? std::string("<error>") : std::string(buf, static_cast<std::size_t>(n));
    };
    EXPECT_EQ(read_through(open_entry_along_own_links(t / "to-file").get()), "content");
    struct stat st {};
    ASSERT_EQ(::fstat(open_entry_along_own_links(t / "to-dir").get(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // A FIFO no one writes to holds nothing up.
    EXPECT_TRUE(open_entry_along_own_links(t / "fifo"));
    EXPECT_EQ(refusal([&] { open_entry_along_own_links(t / "real" / "f" / "x"); }), ENOTDIR);
    EXPECT_EQ(refusal([&] { open_entry_along_own_links(t / "missing"); }), ENOENT);

    if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another account needs root";
    ASSERT_EQ(::lchown((t / "to-file").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::lchown((t / "to-dir").c_str(), 65534, 65534), 0);
    EXPECT_EQ(refusal([&] { open_entry_along_own_links(t / "to-file"); }), ELOOP);
    EXPECT_EQ(refusal([&] { open_entry_along_own_links(t / "to-dir"); }), ELOOP);
}

TEST(BeneathPaths, SplitsAndRelatesPaths) {
    EXPECT_EQ(split_beneath("a/./b//c/"), (Parts{"a", "b", "c"}));
    EXPECT_EQ(split_beneath(""), Parts{});
    EXPECT_EQ(split_beneath("/etc"), std::nullopt);
    EXPECT_EQ(split_beneath("a/../b"), std::nullopt);
    EXPECT_EQ(components_below("/w", "/w/.velk/team.json"), (Parts{".velk", "team.json"}));
    EXPECT_EQ(components_below("/w/", "/w/x"), Parts{"x"});
    EXPECT_EQ(components_below("/w", "/w"), Parts{});
    EXPECT_EQ(components_below("/w", "/wx/y"), std::nullopt);
    EXPECT_EQ(components_below("/w", "/other"), std::nullopt);
}

TEST(BeneathPaths, MissingRootIsNotFound) {
    TempDir tmp;
    try {
        BeneathDir::open((tmp.path() / "missing").string());
        FAIL() << "opened a missing root";
    } catch (const BeneathError& e) {
        EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
    }
}

}  // namespace
}  // namespace velk::platform
