// Where git takes configuration, hooks and attributes from: the repository it finds from a
// folder, as git looks for one, and the files its configuration reads or names.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/projects/git/repository_files.hpp"
#include "support/git_repo.hpp"
#include "support/test_support.hpp"

namespace velk::projects::git {
namespace {

namespace fs = std::filesystem;

// Paths are compared element by element as they stand, without touching the disk, so
// `repo/.git/../inc.cfg` would not count as `repo/inc.cfg`; the entries must come already
// normalised.
bool holds(const std::vector<fs::path>& entries, const fs::path& path) {
    return std::find(entries.begin(), entries.end(), path) != entries.end();
}

// One record in the shape of `git config --list --show-origin -z`: origin, NUL, key, newline,
// value, NUL. The NULs are added as one-character strings because a literal holding them would be
// cut at the first one.
std::string record(const std::string& origin, const std::string& key, const std::string& value) {
    return origin + std::string(1, '\0') + key + "\n" + value + std::string(1, '\0');
}

TEST(ConfiguredFiles, NamesWhatTheConfigurationReadsAndPointsTo) {
    test::TempDir dir;
    const fs::path top = dir.path() / "repo";
    fs::create_directories(dir.path() / "hooks");
    test::write_file(dir.path() / "hooks" / "pre-commit", "");
    // Relative names resolve in two ways: an included file against the file that names it, so
    // `../inc.cfg` in `.git/config` is `repo/inc.cfg`, but `attrs` against the repository's top,
    // although `/etc/other.cfg` sets it. Conditional includes count whatever their condition.
    const std::string listing =
        record("file:.git/config", "core.bare", "false") + record("file:.git/config", "include.path", "../inc.cfg") +
        record("file:/etc/other.cfg", "includeif.gitdir:/srv/.path", "~/home.cfg") +
        record("file:.git/../inc.cfg", "core.hookspath", dir.path().string() + "/hooks") +
        record("file:/etc/other.cfg", "core.attributesfile", "attrs") + record("command line:", "include.path", "/x") +
        record("file:/etc/other.cfg", "includeif.onbranch:main.path", "/abs.cfg");
    const auto files = configured_files(listing, top, fs::path("/home/op"));
    // Seven records give eight paths: the repeated origins `.git/config` and `/etc/other.cfg`
    // count once, `.git/../inc.cfg` folds into the file already included, and the hooks folder
    // brings in the file inside it.
    const std::vector<fs::path> want{top / ".git" / "config", top / "inc.cfg",
                                     "/etc/other.cfg",        "/home/op/home.cfg",
                                     dir.path() / "hooks",    dir.path() / "hooks" / "pre-commit",
                                     top / "attrs",           "/abs.cfg"};
    for (const auto& path : want) EXPECT_TRUE(holds(files, path)) << path;
    EXPECT_FALSE(holds(files, "/x")) << "the command line is no file";
    EXPECT_EQ(files.size(), want.size());
    // `~` names nothing where there is no home, and a cut listing ends the records.
    EXPECT_FALSE(holds(configured_files(listing, top, std::nullopt), "/home/op/home.cfg"));
    // This origin has no NUL after it, so the record is incomplete and even its file is left out.
    EXPECT_TRUE(configured_files("file:.git/config", top, std::nullopt).empty());
}

class FoundRepositories : public ::testing::Test {
protected:
    void SetUp() override {
        repo_ = dir_.path() / "repo";
        test::init_repo(repo_);
        // `git worktree add` checks out HEAD, so the repository needs a commit before the linked
        // case can be set up.
        test::commit_file(repo_, "a.txt", "a\n", "first");
        fs::create_directories(repo_ / "sub" / "deeper");
    }
    test::TempDir dir_;
    fs::path repo_;
};

TEST_F(FoundRepositories, AreFoundAsGitLooksForThem) {
    test::git_in(repo_, {"worktree", "add", "-q", (dir_.path() / "linked").string()});
    test::git_in(dir_.path(), {"init", "-q", "--bare", "bare.git"});
    fs::create_directories(dir_.path() / "fake" / ".git");
    struct Case {
        std::string what;
        fs::path from;
        // `top` is the worktree's own root and `git_dir` the folder private to it; in a bare
        // repository both are the same folder.
        fs::path top, git_dir;
        std::vector<fs::path> also;  // among its entries
    };
    const fs::path git = repo_ / ".git";
    // The linked worktree's `git_dir` is `.git/worktrees/linked`, yet `config` and `hooks` are
    // expected from the shared `.git`, since git reads them there for its worktrees.
    const Case cases[] = {
        {"its top", repo_, repo_, git, {repo_, git, git / "config", git / "hooks", git / "info"}},
        {"a folder below", repo_ / "sub" / "deeper", repo_, git, {repo_ / "sub" / "deeper", repo_ / "sub", repo_}},
        {"a linked worktree",
         dir_.path() / "linked",
         dir_.path() / "linked",
         git / "worktrees" / "linked",
         {dir_.path() / "linked" / ".git", git / "worktrees" / "linked" / "config.worktree", git, git / "config",
          git / "hooks"}},
        {"a bare repository",
         dir_.path() / "bare.git",
         dir_.path() / "bare.git",
         dir_.path() / "bare.git",
         {dir_.path() / "bare.git" / "config"}},
    };
    for (const auto& c : cases) {
        auto found = find_repository(c.from);
        ASSERT_TRUE(found) << c.what;
        EXPECT_EQ(found->top, c.top) << c.what;
        EXPECT_EQ(found->git_dir, c.git_dir) << c.what;
        for (const auto& path : c.also) EXPECT_TRUE(holds(found->entries, path)) << c.what << ": " << path;
    }
    // The hooks git would run are among them, one by one.
    test::write_file(git / "hooks" / "pre-commit", "");
    // The hook was written after the earlier lookups, so it is seen only if the folder is read
    // again.
    EXPECT_TRUE(holds(find_repository(repo_)->entries, git / "hooks" / "pre-commit"));
    // A `.git` that is no repository is passed over, as git passes it; where a repository is
    // found, it is the one above.
    auto above = find_repository(dir_.path() / "fake");
    if (above) EXPECT_NE(above->top, dir_.path() / "fake");
}

}  // namespace
}  // namespace velk::projects::git
