// The containment rule of project paths, the reported form, the binary and MIME tests and the
// tree copy, on a real temporary tree with links inside and outside the project.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "daemon/host/entry_copy.hpp"
#include "daemon/projects/project_paths.hpp"
#include "platform/unique_fd.hpp"
#include "support/test_support.hpp"

namespace velk::projects {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

class ProjectPaths : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir.path() / "app";
        fs::create_directories(root / "src");
        fs::create_directories(root / "build");
        // `app2` begins with the root's own name, so a containment test on plain strings would
        // take `app2/secret` for a path inside `app`.
        fs::create_directories(dir.path() / "app2");
        write_file(root / "src" / "main.rs", "fn main() {}\n");
        write_file(root / "notes.txt", "n");
        write_file(dir.path() / "app2" / "secret", "s");
        fs::create_directory_symlink(dir.path() / "app2", root / "out");  // leads outside
        fs::create_directory_symlink(root / "build", root / "inside");    // stays inside
        // Resolved paths come back canonical, and the temporary folder may itself be reached
        // through a link, so expectations start from the canonical root.
        canon = fs::canonical(root);
    }
    TempDir dir;
    fs::path root, canon;
};

TEST_F(ProjectPaths, ExistingLocationsResolveInsideTheRoot) {
    // Backslashes count as separators and leading ones are dropped, so these forms name the
    // project root and not the root of the file system.
    for (const char* p : {"", "/", "\\", "//", ".", "./."}) {
        auto r = resolve_project_path(root, p);
        ASSERT_TRUE(r) << p << ": " << r.error;
        EXPECT_EQ(*r.value, canon) << p;
    }
    auto r = resolve_project_path(root, "/src/main.rs");
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(*r.value, canon / "src" / "main.rs");
    auto followed = resolve_project_path(root, "inside");
    ASSERT_TRUE(followed);
    EXPECT_EQ(*followed.value, canon / "build");
}

TEST_F(ProjectPaths, RefusalsCarryTheirMessages) {
    // `src/../notes.txt` would land inside the project, but `..` is refused wherever it leads.
    struct Case {
        const char* path;
        const char* message;
    } cases[] = {
        {"src/../notes.txt", "path escapes project root"},
        {"..", "path escapes project root"},
        {"out/secret", "path escapes project root"},
        {"out", "path escapes project root"},
        {"missing.txt", "path not found: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto r = resolve_project_path(root, c.path);
        EXPECT_FALSE(r) << c.path;
        EXPECT_EQ(r.error, c.message) << c.path;
    }
    // The root may contain `..`, being resolved as given; only the path below it is held to that
    // rule.
    auto sibling = resolve_project_path(dir.path() / "app2" / ".." / "app", "../app2/secret");
    EXPECT_EQ(sibling.error, "path escapes project root");
    auto gone = resolve_project_path(dir.path() / "nowhere", "x");
    EXPECT_EQ(gone.error, "project root unavailable: No such file or directory (os error 2)");
}

TEST_F(ProjectPaths, NewEntriesNeedAParentInsideTheRoot) {
    // The target need not exist yet: its parent is resolved and the last name is appended as it
    // is.
    auto ok = resolve_project_parent(root, "src/new.rs");
    ASSERT_TRUE(ok) << ok.error;
    EXPECT_EQ(ok.value->root, canon);
    EXPECT_EQ(ok.value->target, canon / "src" / "new.rs");
    // A link as the last component is the target itself; below a plain file the caller fails.
    auto link = resolve_project_parent(root, "out");
    ASSERT_TRUE(link);
    EXPECT_EQ(link.value->target, canon / "out");
    EXPECT_TRUE(resolve_project_parent(root, "notes.txt/new"));

    // `.` alone means the root, but `./.` has a parent and a last component that is no name, and
    // is refused with the other message, although `resolve_project_path` accepts it.
    struct Case {
        const char* path;
        const char* message;
    } cases[] = {
        {"", "cannot target the project root itself"},
        {"/", "cannot target the project root itself"},
        {".", "cannot target the project root itself"},
        {"./.", "path escapes project root"},
        {"a/../b", "path escapes project root"},
        {"out/new", "path escapes project root"},
        {"nodir/new", "parent directory not found: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto r = resolve_project_parent(root, c.path);
        EXPECT_FALSE(r) << c.path;
        EXPECT_EQ(r.error, c.message) << c.path;
    }
}

TEST_F(ProjectPaths, ReportedPathsAreRelativeWithForwardSlashes) {
    EXPECT_EQ(project_relative_path(canon, canon), "");
    EXPECT_EQ(project_relative_path(canon, canon / "src" / "main.rs"), "src/main.rs");
    // A backslash is a legal character in a POSIX file name, yet it is reported as a separator.
    EXPECT_EQ(project_relative_path(canon, canon / "a\\b"), "a/b");
    // 0xFF cannot occur in UTF-8; it is replaced by U+FFFD, whose three bytes are EF BF BD.
    EXPECT_EQ(project_relative_path(canon, canon / "bad\xff"), "bad\xEF\xBF\xBD");
}

TEST(ProjectContent, BinaryTestLooksAtTheFirst8192Bytes) {
    // A zero at index 8191 is the 8192nd byte and still examined; at index 8192 it lies just past
    // the part that is.
    std::string at_8191(8191, 'a');
    at_8191 += '\0';
    std::string at_8192(8192, 'a');
    at_8192 += '\0';
    EXPECT_TRUE(host::looks_binary(at_8191));
    EXPECT_FALSE(host::looks_binary(at_8192));
    EXPECT_FALSE(host::looks_binary(""));
}

TEST(ProjectContent, MimeTypesByExtension) {
    EXPECT_EQ(host::mime_type_for_path("Photo.JPG"), "image/jpeg");
    EXPECT_EQ(host::mime_type_for_path("a/b/clip.webm"), "video/webm");
    EXPECT_EQ(host::mime_type_for_path("doc.pdf"), "application/pdf");
    // Only the last extension of the file name counts: `.gz` has no type of its own here, `.png`
    // is a name without an extension, and the dot in `dir.png` belongs to a folder.
    for (const char* p : {"backup.tar.gz", "README", ".png", "dir.png/file"})
        EXPECT_EQ(host::mime_type_for_path(p), "application/octet-stream") << p;
}

// copy_entry of `from` to `to`, both reached by their paths.
std::optional<std::string> copy_path(const fs::path& from, const fs::path& to) {
    // O_NONBLOCK keeps the open from waiting where the source is a FIFO without a writer. An empty
    // result means the copy worked, which is why callers use ASSERT_FALSE for success.
    platform::UniqueFd source(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    platform::UniqueFd into(::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!source || !into) return "cannot open";
    return host::copy_entry(source.get(), into.get(), to.filename().string());
}

// `lstat` gives the entry's own mode even for a link, and 07777 keeps the set-id and sticky bits
// along with the permissions.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST_F(ProjectPaths, TreeCopyKeepsLinksAndRefusesItsOwnSubtree) {
    fs::create_directories(root / "tree" / "deep");
    write_file(root / "tree" / "deep" / "f", "x");
    fs::create_directory_symlink(dir.path() / "app2", root / "tree" / "away");
    ASSERT_FALSE(copy_path(root / "tree", root / "copy"));
    EXPECT_EQ(test::read_file(root / "copy" / "deep" / "f"), "x");
    EXPECT_TRUE(fs::is_symlink(root / "copy" / "away"));
    // The link is copied as a link with its target text, so nothing from `app2` is brought into
    // the copy.
    EXPECT_EQ(fs::read_symlink(root / "copy" / "away"), dir.path() / "app2");

    auto into_itself = copy_path(root / "tree", root / "tree" / "deep" / "again");
    ASSERT_TRUE(into_itself);
    EXPECT_EQ(*into_itself, "cannot copy a directory into itself");
    EXPECT_FALSE(fs::exists(root / "tree" / "deep" / "again"));
    auto existing = copy_path(root / "tree", root / "copy");
    ASSERT_TRUE(existing);
    EXPECT_EQ(*existing, "File exists (os error 17)");
}

// Whatever the umask, a copy is exactly as open as what it copies, folders and files alike.
TEST_F(ProjectPaths, CopiesKeepEachModeWithoutWideningIt) {
    // Parents stand before their children, so the entries can be created in this order; walking it
    // backwards changes the children before their parents.
    const struct {
        const char* name;
        mode_t mode;
        bool dir;
    } kEntries[] = {{"t", 0700, true},
                    {"t/open", 0755, true},
                    {"t/open/closed", 0700, true},
                    {"t/open/closed/key", 0600, false},
                    {"t/read", 0444, false},
                    {"t/group", 02750, true},
                    {"t/all", 0666, false},
                    {"t/run", 0750, false},
                    {"t/sealed", 0500, true}};
    for (const auto& e : kEntries) {
        if (e.dir)
            fs::create_directory(root / e.name);
        else
            write_file(root / e.name, e.name);
    }
    // Deepest first, so a folder closed to writes is filled before it closes.
    for (auto e = std::rbegin(kEntries); e != std::rend(kEntries); ++e)
        ASSERT_EQ(::chmod((root / e->name).c_str(), e->mode), 0) << e->name;
    // With a umask of 0 the kernel masks nothing, so a copy made with wider modes would show. The
    // old value returns before the assertion, which could leave the test early.
    const mode_t umask_was = ::umask(0);
    auto copied = copy_path(root / "t", root / "c");
    ::umask(umask_was);
    ASSERT_FALSE(copied) << *copied;
    for (const auto& e : kEntries) {
        // `t/open/closed/key` relative to `t` is `open/closed/key`, which is looked up below `c`.
        const fs::path copy_of = root / "c" / fs::path(e.name).lexically_relative("t");
        EXPECT_EQ(mode_of(copy_of), e.mode) << copy_of;
        if (!e.dir) {
            EXPECT_EQ(test::read_file(copy_of), e.name);
        }
    }
    for (auto e = std::rbegin(kEntries); e != std::rend(kEntries); ++e) {
        ::chmod((root / e->name).c_str(), 0700);
        ::chmod((root / "c" / fs::path(e->name).lexically_relative("t")).c_str(), 0700);
    }
}

// A copy that another owner's program would turn into the copier's own is no program at all.
TEST_F(ProjectPaths, ACopyOfAnotherOwnersSetIdProgramIsNoSetIdProgram) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another owner";
    write_file(root / "tool", "#!/bin/sh\n");
    write_file(root / "own", "#!/bin/sh\n");
    // The owner changes first because `chown` may clear the set-id bits, and the file would then
    // be no set-id program.
    ASSERT_EQ(::chown((root / "tool").c_str(), 54321, 54321), 0);
    ASSERT_EQ(::chmod((root / "tool").c_str(), 06755), 0);
    ASSERT_EQ(::chmod((root / "own").c_str(), 04755), 0);
    ASSERT_FALSE(copy_path(root / "tool", root / "tool-copy"));
    ASSERT_FALSE(copy_path(root / "own", root / "own-copy"));
    // 06755 loses both set-id bits and becomes 0755, as the copy belongs to the copier, not to
    // owner 54321. `own` has the same owner before and after and keeps its 04755.
    EXPECT_EQ(mode_of(root / "tool-copy"), 0755u);
    EXPECT_EQ(mode_of(root / "own-copy"), 04755u);
}

}  // namespace
}  // namespace velk::projects
