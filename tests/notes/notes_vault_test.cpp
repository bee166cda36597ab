// Vault location, seeding and the containment rules for client paths.
#include <gtest/gtest.h>

#include "daemon/notes/notes_vault.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace velk::notes {
namespace {

using test::TempDir;

TEST(NotesVault, LocationRules) {
    NotesSection s;
    s.local_dir = "/srv/vault";
    EXPECT_EQ(notes_vault_dir(s), fs::path("/srv/vault"));
    s.local_dir = "rel/dir";
    s.user = "no-such-user-here";  // unknown user counts as none
    EXPECT_EQ(notes_vault_dir(s), fs::path("rel/dir"));
    s.local_dir = "~";
    EXPECT_EQ(notes_vault_dir(s), fs::path("~"));
    s.user = "ROOT";  // account names compare without ASCII case
    EXPECT_EQ(notes_vault_dir(s), fs::path("/root/~"));
    s.local_dir = "~/vault";
    EXPECT_EQ(notes_vault_dir(s), fs::path("/root/vault"));
    s.local_dir = "";  // empty counts as unset
    EXPECT_EQ(notes_vault_dir(s), fs::path("/root/.velk/notes"));
    s.local_dir = "~/vault";
    s.user.reset();
    test::ScopedEnv home{{"HOME", "/home/tester"}};
    EXPECT_EQ(notes_vault_dir(s), fs::path("/home/tester/vault"));
}

TEST(NotesVault, SeedsInstructionFilesOnceAndKeepsEdits) {
    TempDir tmp;
    auto dir = tmp.path() / "v" / "deep";
    auto root = open_notes_vault(dir);
    ASSERT_FALSE(error_of(root));
    auto r = std::get<fs::path>(root);
    EXPECT_EQ(fs::file_size(r / "AGENTS.md"), 1237u);
    EXPECT_EQ(fs::file_size(r / "CLAUDE.md"), 71u);
    test::write_file(r / "CLAUDE.md", "mine");
    fs::remove(r / "AGENTS.md");
    open_notes_vault(dir);
    EXPECT_EQ(test::read_file(r / "CLAUDE.md"), "mine");
    EXPECT_EQ(fs::file_size(r / "AGENTS.md"), 1237u);
}

TEST(NotesVault, ClientPathsStayInside) {
    TempDir tmp;
    TempDir outside;
    auto r = std::get<fs::path>(open_notes_vault(tmp.path() / "vault"));
    test::write_file(r / "a" / "b.md", "x");
    fs::create_directory_symlink(outside.path(), r / "out");

    struct Case {
        const char* path;
        const char* error;  // nullptr: resolves
    } existing[] = {
        {"", nullptr},
        {".", nullptr},
        {"/", nullptr},
        {"/a/b.md/", nullptr},
        {"./a/b.md", nullptr},
        {"a/../a/b.md", "path escapes vault root"},
        {"out", "path escapes vault root"},
    };
    for (const auto& c : existing) {
        auto got = resolve_existing_note(r, c.path);
        if (c.error)
            EXPECT_EQ(*error_of(got), c.error) << c.path;
        else
            EXPECT_FALSE(error_of(got)) << c.path << ": " << *error_of(got);
    }
    EXPECT_EQ(std::get<fs::path>(resolve_existing_note(r, "/a/b.md/")), r / "a" / "b.md");
    EXPECT_TRUE(error_of(resolve_existing_note(r, "missing.md"))->starts_with("path not found: "));
    // A backslash is part of a name: a lone one names an entry, not the root, and none climbs.
    EXPECT_TRUE(error_of(resolve_existing_note(r, "\\"))->starts_with("path not found: "));
    test::write_file(r / "a\\..\\b.md", "y");
    EXPECT_EQ(std::get<fs::path>(resolve_existing_note(r, "a\\..\\b.md")), r / "a\\..\\b.md");
    EXPECT_EQ(vault_relative_path(r, r / "a" / "back\\slash.md"), "a/back\\slash.md");

    EXPECT_EQ(*error_of(ensure_parent_dir(r, "/")), "cannot target the vault root itself");
    EXPECT_EQ(*error_of(ensure_parent_dir(r, "../x.md")), "path escapes vault root");
    // A folder is never created through a link that leads out.
    EXPECT_EQ(*error_of(ensure_parent_dir(r, "out/new/x.md")), "path escapes vault root");
    EXPECT_FALSE(fs::exists(outside.path() / "new"));
    auto made = ensure_parent_dir(r, "n1/n2/x.md");
    ASSERT_FALSE(error_of(made));
    EXPECT_EQ(std::get<0>(made).second, r / "n1" / "n2" / "x.md");
    EXPECT_TRUE(fs::is_directory(r / "n1" / "n2"));
    EXPECT_EQ(vault_relative_path(r, r / "projects" / "2024" / "plan.md"), "projects/2024/plan.md");
}

}  // namespace
}  // namespace velk::notes
