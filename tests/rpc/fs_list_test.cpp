// One level of a host directory as the file browser lists it.
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/host/fs_handlers.hpp"
#include "support/test_support.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
namespace sm = wire::server_message;

// The two symlinks differ only in whether their target exists, which decides the group they are
// sorted into.
TEST(FsList, DirectoriesFirstThenNamesWithoutCase) {
    TempDir dir;
    write_file(dir.path() / "b", "bb");
    write_file(dir.path() / "A", "a");
    fs::create_directory(dir.path() / "z");
    fs::create_directory(dir.path() / "target");
    fs::create_directory_symlink(dir.path() / "target", dir.path() / "link");
    fs::create_symlink(dir.path() / "missing", dir.path() / "dangling");

    auto reply = host::fs_list("standalone", dir.path().string());
    auto* r = reply.get_if<sm::FsListResult>();
    ASSERT_TRUE(r) << reply.front().kind_name();
    std::vector<std::string> names;
    for (const auto& e : r->entries) names.push_back(e.name);
    // "link" stands among the directories because its target is one; "dangling" points at nothing
    // and is sorted with the files, after "b".
    EXPECT_EQ(names, (std::vector<std::string>{"link", "target", "z", "A", "b", "dangling"}));
    EXPECT_EQ(r->node_id, "standalone");
    EXPECT_EQ(r->path, dir.path().string());
    EXPECT_EQ(r->parent, dir.path().parent_path().string());
    EXPECT_FALSE(r->truncated);

    // The indices rely on the order above: 0 is "link", 4 is "b" and 5 is "dangling". A link to a
    // directory reports size 0, while "b" reports the two bytes written to it.
    const auto& link = r->entries[0];
    EXPECT_EQ(link.kind, wire::FsEntryKind::Symlink);
    EXPECT_TRUE(link.is_symlink_dir);
    EXPECT_EQ(link.size, 0u);
    EXPECT_EQ(r->entries[4].size, 2u);
    EXPECT_EQ(r->entries[4].path, (dir.path() / "b").string());
    EXPECT_TRUE(r->entries[4].modified);
    EXPECT_FALSE(r->entries[5].is_symlink_dir);
}

// A path of blanks counts as no path, and a missing entry gets the same message as a plain file.
// The error carries the path exactly as it was asked for, blanks included.
TEST(FsList, Refusals) {
    TempDir dir;
    write_file(dir.path() / "f", "x");
    struct Case {
        std::string path, message;
    };
    for (const auto& c : std::vector<Case>{
             {"", "path is required"},
             {"  ", "path is required"},
             {"Documents", "path must be absolute"},
             {(dir.path() / "f").string(), "not a directory"},
             {(dir.path() / "nope").string(), "not a directory"},
         }) {
        auto reply = host::fs_list("n", c.path);
        auto* e = reply.get_if<sm::FsError>();
        ASSERT_TRUE(e) << c.path;
        EXPECT_EQ(e->message, c.message) << c.path;
        EXPECT_EQ(e->path, c.path);
        EXPECT_EQ(e->node_id, "n");
    }
}

// The root's parent is an absent value, not an empty string. In the second half the slash has to
// be dropped before the parent is taken, since std::filesystem gives "/tmp/x" as the parent of
// "/tmp/x/".
TEST(FsList, RootHasNoParentAndTrailingSeparatorsAreIgnored) {
    auto root = host::fs_list("n", "/");
    ASSERT_TRUE(root.get_if<sm::FsListResult>());
    EXPECT_FALSE(root.get_if<sm::FsListResult>()->parent);

    TempDir dir;
    auto trailing = host::fs_list("n", dir.path().string() + "/");
    ASSERT_TRUE(trailing.get_if<sm::FsListResult>());
    EXPECT_EQ(trailing.get_if<sm::FsListResult>()->parent, dir.path().parent_path().string());
}

// A backslash is part of a Linux file name: the path shown is the path on disk.
TEST(FsList, DisplayPathReplacesInvalidUtf8AndKeepsBackslashes) {
    EXPECT_EQ(host::display_path("/tmp/back\\slash"), "/tmp/back\\slash");
    // The byte 0xFF can never occur in UTF-8, so it becomes U+FFFD, the bytes EF BF BD. The
    // literals are split because "b" is a hex digit and would otherwise be read as part of the
    // escape.
    EXPECT_EQ(host::display_path("/tmp/a\xff"
                                 "b"),
              "/tmp/a\xEF\xBF\xBD"
              "b");
}

}  // namespace
}  // namespace velk::test
