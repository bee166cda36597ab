// A project's worktrees against real repositories: the listing format, the short_desc rule,
// creation that leaves nothing behind when it fails, and removal by a path relative to the
// project.
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/db/database.hpp"
#include "daemon/db/worktrees.hpp"
#include "daemon/projects/git/worktrees.hpp"
#include "support/git_repo.hpp"
#include "support/test_support.hpp"

namespace velk::projects::git {
namespace {

namespace fs = std::filesystem;
namespace sm = wire::server_message;

TEST(WorktreeList, ParsesGitsPorcelainListing) {
    // The second block has CRLF line ends and a doubled `refs/heads/`, and the third ends without
    // the blank line that closes the others, so the parser must finish a block at the end of input
    // too.
    auto entries = parse_worktree_list(
        "worktree /r\nHEAD aaa\nbranch refs/heads/main\n\n"
        "worktree /r/worktrees/x\r\nHEAD bbb\r\nbranch refs/heads/refs/heads/wt/x\r\nlocked\r\n\r\n"
        "worktree /d\nHEAD ccc\ndetached\nprunable gitdir file points to non-existent location\n");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].path, "/r");
    EXPECT_EQ(entries[0].branch, "main");
    EXPECT_EQ(entries[1].path, "/r/worktrees/x");
    EXPECT_EQ(entries[1].head, "bbb");
    // Stripping the prefix once would leave `refs/heads/wt/x`; it is removed until the bare name
    // is left.
    EXPECT_EQ(entries[1].branch, "wt/x");
    EXPECT_EQ(entries[2].head, "ccc");
    EXPECT_EQ(entries[2].branch, std::nullopt);
}

TEST(WorktreeList, ShortDescRule) {
    const std::string len = "short_desc must be 1-64 characters";
    const std::string start = "short_desc may not start with '-' or '.'";
    const std::string chars = "short_desc may only contain letters, digits, '-' and '_'";
    std::string three_byte;
    // 22 characters of three bytes make 66 bytes. The length error expected below shows that bytes
    // are counted, not characters, and that length is checked before the character set.
    for (int i = 0; i < 22; ++i) three_byte += "\xE2\x82\xAC";
    // `want` is empty for an accepted name. The order of the checks decides the message: `-x`
    // fails on its first character although '-' is allowed later on, as in `a-b_C9`.
    struct Case {
        std::string desc;
        std::optional<std::string> want;
    } cases[] = {
        {std::string(64, 'a'), std::nullopt},
        {std::string(65, 'a'), len},
        {"", len},
        {three_byte, len},
        {"-x", start},
        {".x", start},
        {"a.b", chars},
        {"a b", chars},
        {"\xC3\xA9", chars},
        {"a-b_C9", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_short_desc(c.desc), c.want) << c.desc;
}

class Worktrees : public ::testing::Test {
protected:
    void SetUp() override {
        repo = dir.path() / "repo";
        test::init_repo(repo);
        test::commit_file(repo, "a.txt", "a\n", "first");
        database = db::Database::open(dir.path() / "data.sqlite3");
        ctx = GitProjectContext{repo.string(), std::nullopt};
    }
    std::string branches() { return test::git_in(repo, {"branch", "--format=%(refname:short)"}); }

    test::TempDir dir;
    fs::path repo;
    std::shared_ptr<db::Database> database;
    std::optional<GitProjectContext> ctx;
    const Uuid id = Uuid::parse("5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d");
};

TEST_F(Worktrees, CreateListAndRemoveByRelativePath) {
    auto created = create_worktree(id, ctx, database, "feature", "main");
    auto* c = created.get_if<sm::WorktreeCreated>();
    // The streamed message is evaluated only when the assertion fails, so the error pointer is not
    // touched on success.
    ASSERT_TRUE(c) << created.get_if<sm::WorktreeError>()->message;
    EXPECT_EQ(c->worktree.path, (repo / "worktrees/feature").string());
    EXPECT_EQ(c->worktree.branch, "wt/feature");
    // The cut to 40 characters keeps the SHA-1 in hex and drops the newline git prints after it.
    EXPECT_EQ(c->worktree.base_sha, test::git_in(repo, {"rev-parse", "HEAD"}).substr(0, 40));
    test::write_file(repo / "worktrees/feature/dirty.txt", "x");

    auto listed = list_worktrees(id, ctx, database);
    auto* l = listed.get_if<sm::WorktreeList>();
    ASSERT_TRUE(l);
    // git's own listing also holds the main working tree; one entry means it has been left out.
    ASSERT_EQ(l->worktrees.size(), 1u);
    EXPECT_EQ(l->worktrees[0].branch, "wt/feature");
    EXPECT_EQ(l->worktrees[0].base_sha, c->worktree.base_sha);
    // git's worktree listing carries no creation time, so this value has to come from the
    // database.
    EXPECT_EQ(l->worktrees[0].created_at, c->worktree.created_at);
    EXPECT_TRUE(l->worktrees[0].dirty);

    auto dirty = remove_worktree(id, ctx, database, "worktrees/feature", false);
    EXPECT_NE(dirty.get_if<sm::WorktreeError>()->message.find("git worktree remove failed (code 128)"),
              std::string::npos);
    // Relative to the project, not to the daemon's directory.
    auto removed = remove_worktree(id, ctx, database, "worktrees/feature", true);
    ASSERT_TRUE(removed.get_if<sm::WorktreeRemoved>()) << removed.get_if<sm::WorktreeError>()->message;
    EXPECT_EQ(removed.get_if<sm::WorktreeRemoved>()->path, "worktrees/feature");
    EXPECT_FALSE(fs::exists(repo / "worktrees/feature"));
    // Removal takes the `wt/feature` branch and the database row along with the folder.
    EXPECT_EQ(branches(), "main\n");
    EXPECT_TRUE(db::db_load_worktrees(*database, id).empty());

    // The project's own root is refused like the places outside it, so a removal cannot be aimed
    // at the main working tree.
    for (const std::string& outside :
         std::vector<std::string>{repo.string(), repo.parent_path().string(), "../elsewhere"})
        EXPECT_EQ(remove_worktree(id, ctx, database, outside, false).get_if<sm::WorktreeError>()->message,
                  "path is not a worktree inside this project")
            << outside;
}

TEST_F(Worktrees, FailedCreationLeavesNothingBehind) {
    const std::string before = branches();
    // No origin/master here, an option-like base, and a second creation over an existing one.
    auto no_base = create_worktree(id, ctx, database, "x", std::nullopt);
    const std::string no_base_text = no_base.get_if<sm::WorktreeError>()->message;
    EXPECT_EQ(no_base_text.rfind("git worktree add failed (code ", 0), 0u) << no_base_text;
    EXPECT_NE(no_base_text.find("'origin/master'"), std::string::npos) << no_base_text;
    // git would read a base with a leading '-' as an option, so it is refused by name and `pwned`
    // must not appear.
    auto option = create_worktree(id, ctx, database, "y", "--upload-pack=touch pwned");
    EXPECT_EQ(option.get_if<sm::WorktreeError>()->message, "base_ref may not start with '-'");
    EXPECT_FALSE(fs::exists(repo / "worktrees"));
    EXPECT_FALSE(fs::exists(repo / "pwned"));
    EXPECT_EQ(branches(), before);

    ASSERT_TRUE(create_worktree(id, ctx, database, "twice", "main").get_if<sm::WorktreeCreated>());
    auto again = create_worktree(id, ctx, database, "twice", "main");
    EXPECT_TRUE(again.get_if<sm::WorktreeError>());
    EXPECT_TRUE(fs::exists(repo / "worktrees/twice/a.txt"));  // the first one is untouched
    // Cleaning up after the second attempt must not take the first one's folder or row, which
    // share its name.
    EXPECT_EQ(db::db_load_worktrees(*database, id).size(), 1u);

    // A hook that hangs: git is killed at the limit and its half-made worktree and branch go.
    fs::create_directories(repo / ".git/hooks");
    // git runs this hook after checking out the files, when folder and branch already exist, so
    // there is something to clean up.
    test::write_file(repo / ".git/hooks/post-checkout", "#!/bin/sh\nsleep 60\n");
    // git skips a hook that is not executable, and the creation would then succeed.
    fs::permissions(repo / ".git/hooks/post-checkout", fs::perms::owner_all);
    const auto limit = git_time_limit();
    set_git_time_limit(std::chrono::milliseconds(1500));
    auto hung = create_worktree(id, ctx, database, "hung", "main");
    // The limit holds beyond this call, so it is put back before the checks.
    set_git_time_limit(limit);
    // 1500 ms shown in whole seconds: 1500 / 1000 gives 1.
    EXPECT_EQ(hung.get_if<sm::WorktreeError>()->message, "git timed out after 1 s");
    EXPECT_FALSE(fs::exists(repo / "worktrees/hung"));
    EXPECT_EQ(branches(), "main\nwt/twice\n");
}

}  // namespace
}  // namespace velk::projects::git
