// Writes beneath a directory handle never leave it and replace files whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/beneath_dir.hpp"
#include "support/test_support.hpp"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;
using velk::test::read_file;
using velk::test::TempDir;
using velk::test::write_file;

using Parts = std::vector<std::string>;

// Tries to write "x" at the path and returns the error number of the refusal, or 0 if the write
// went through. Without create_parents the path goes straight to replace_file, which then has to
// refuse it by itself.
int refusal(const BeneathDir& dir, const Parts& parts, bool create_parents = true) {
    try {
        // For {".claude", "new", "x.md"} this makes {".claude", "new"}; a path of one part has no
        // parents to make.
        if (create_parents && parts.size() > 1) dir.create_directories({parts.begin(), parts.end() - 1});
        dir.replace_file(parts, "x");
    } catch (const BeneathError& e) {
        return e.code();
    }
    return 0;
}

TEST(BeneathDir, CreatesParentsAndReplacesFilesWhole) {
    TempDir tmp;
    auto dir = BeneathDir::open(tmp.path().string());
    dir.create_directories({".github", "deep"});
    dir.replace_file({".github", "deep", "f.md"}, "first\n");
    EXPECT_EQ(read_file(tmp.path() / ".github/deep/f.md"), "first\n");

    ::chmod((tmp.path() / ".github/deep/f.md").c_str(), 0640);
    // Replacing with empty content must truncate and not be skipped, and the new file has to take
    // over the 0640 set just before instead of a default mode.
    dir.replace_file({".github", "deep", "f.md"}, "");
    EXPECT_EQ(read_file(tmp.path() / ".github/deep/f.md"), "");
    EXPECT_EQ(fs::status(tmp.path() / ".github/deep/f.md").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path() / ".github/deep"), fs::directory_iterator()), 1);
}

TEST(BeneathDir, RefusesEveryWayOutAndEveryLink) {
    TempDir tmp;
    const fs::path root = tmp.path() / "home";
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(root);
    fs::create_directories(outside);
    write_file(outside / "victim.md", "keep");
    write_file(root / "real.md", "real");
    fs::create_symlink(outside, root / ".claude");               // a directory leading out
    fs::create_symlink(outside / "victim.md", root / "AGENTS.md");  // a file leading out
    fs::create_symlink("real.md", root / "CLAUDE.md");           // a link that stays inside
    fs::create_directories(root / "adir");
    auto dir = BeneathDir::open(root.string());

    // In both of these paths the link is a parent, so creating directories already refuses it.
    EXPECT_EQ(refusal(dir, {".claude", "CLAUDE.md"}), ELOOP);
    EXPECT_EQ(refusal(dir, {".claude", "new", "x.md"}), ELOOP);
    EXPECT_EQ(refusal(dir, {"AGENTS.md"}), ELOOP);
    // A link is refused for being a link, even though this one points to a file inside the root.
    EXPECT_EQ(refusal(dir, {"CLAUDE.md"}), ELOOP);
    // Climbing out with ".." has its own error, EXDEV, apart from the ELOOP for links.
    EXPECT_EQ(refusal(dir, {"..", "outside", "victim.md"}, false), EXDEV);
    EXPECT_EQ(refusal(dir, {"adir"}), EISDIR);

    EXPECT_EQ(read_file(outside / "victim.md"), "keep");
    // One entry means victim.md alone: the refused attempts left neither CLAUDE.md nor the
    // directory "new" out there.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    // The link was not replaced by a regular file either, and real.md was not written through
    // CLAUDE.md.
    EXPECT_TRUE(fs::is_symlink(root / "AGENTS.md"));
    EXPECT_EQ(read_file(root / "real.md"), "real");
    EXPECT_EQ(beneath_error_text(EXDEV), "a path led outside of the filesystem");
}

TEST(BeneathDir, MissingRootIsNotFound) {
    TempDir tmp;
    try {
        BeneathDir::open((tmp.path() / "missing").string());
        FAIL() << "opened a missing root";
    } catch (const BeneathError& e) {
        // The message carries the system text and the number, a form that callers put behind their
        // own prefix.
        EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
    }
}

}  // namespace
}  // namespace velk::platform
