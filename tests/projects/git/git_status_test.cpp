// Reading git's porcelain v2 status: headers, each record form and the malformed ones; and the
// status and diff of a real repository.
#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/projects/git/git_status.hpp"
#include "support/git_repo.hpp"
#include "support/scoped_env.hpp"
#include "support/test_support.hpp"

namespace velk::projects::git {
namespace {

namespace fs = std::filesystem;
namespace sm = wire::server_message;
using namespace std::string_literals;

// Flattens a list into text, so that one comparison checks order, number, status and old path
// together. A rename from a to b reads "R:b<a|", and an empty list is an empty string.
std::string show(const std::vector<wire::GitChange>& changes) {
    std::string s;
    for (const auto& c : changes) s += c.status + ":" + c.path + (c.old_path ? "<" + *c.old_path : "") + "|";
    return s;
}

// Records end in a zero byte, so the literals need the s suffix: as plain C strings they would
// stop at the first one. A later branch.head replaces an earlier one. Each count is read by
// itself: "+x -2" gives 0 and 2, and 99999999999, too large for 32 bits, gives 0 while the -1
// beside it still counts.
TEST(GitStatusParse, Headers) {
    struct Case {
        std::string out;
        std::optional<std::string> branch, upstream;
        std::uint32_t ahead, behind;
    } cases[] = {
        {"# branch.oid abc\0# branch.head (detached)\0"s, std::nullopt, std::nullopt, 0, 0},
        {"# branch.head main\0"s, "main", std::nullopt, 0, 0},
        {"# branch.head main\0# branch.upstream origin/main\0# branch.ab +3 -0\0"s, "main", "origin/main", 3, 0},
        {"# branch.head a\0# branch.head b\0# branch.ab +x -2\0"s, "b", std::nullopt, 0, 2},
        {"# branch.ab +7\0"s, std::nullopt, std::nullopt, 7, 0},
        {"# branch.ab +99999999999 -1\0"s, std::nullopt, std::nullopt, 0, 1},
    };
    for (const auto& c : cases) {
        auto s = parse_git_status_v2(c.out);
        EXPECT_EQ(s.branch, c.branch) << c.out;
        EXPECT_EQ(s.upstream, c.upstream) << c.out;
        EXPECT_EQ(s.ahead, c.ahead) << c.out;
        EXPECT_EQ(s.behind, c.behind) << c.out;
    }
}

// Of the two letters in the code the first is the staged change and the second the unstaged one,
// with a dot for none, so MM puts a.txt in both lists. The path is the rest of the record, inner
// blanks included. A rename takes its old path from the next record, and its status from the code,
// not the score: RM with C75 is R and M.
TEST(GitStatusParse, Records) {
    // The fields between code and path, with the blank on either side, so that a case can join
    // code and path directly to it.
    const std::string h = " N... 100644 100644 100644 1111111 2222222 ";
    struct Case {
        std::string out, staged, unstaged, untracked;
    } cases[] = {
        {"1 .M" + h + "a.txt\0"s, "", "M:a.txt|", ""},
        {"1 M." + h + "a.txt\0"s, "M:a.txt|", "", ""},
        {"1 MM" + h + "a.txt\0"s, "M:a.txt|", "M:a.txt|", ""},
        {"1 AD" + h + "a.txt\0"s, "A:a.txt|", "D:a.txt|", ""},
        {"1 m." + h + "with  two spaces\0"s, "M:with  two spaces|", "", ""},
        {"1 ..." + h + "bad code\0"s, "", "", ""},
        {"1 M. too few\0"s, "", "", ""},
        {"2 R." + h + "R100 new name.txt\0old name.txt\0"s, "R:new name.txt<old name.txt|", "", ""},
        {"2 RM" + h + "C75 b\0a\0"s, "R:b<a|", "M:b<a|", ""},
        // A malformed pair still swallows its old-path record.
        {"2 R. short\0? not-a-record\0? real\0"s, "", "", "real|"},
        {"u UU N... 100644 100644 100644 100644 1 2 3 con flict.txt\0"s, "", "U:con flict.txt|", ""},
        {"u UU N... short\0"s, "", "", ""},
        {"? with space.txt\0? line\nbreak\0?\0? \0! ignored.o\0"s, "", "", "with space.txt|line\nbreak||"},
        {"\0\0x what\0"s, "", "", ""},
        {"? bad\xFFname\0"s, "", "", "bad\xEF\xBF\xBDname|"},
    };
    for (const auto& c : cases) {
        auto s = parse_git_status_v2(c.out);
        std::string untracked;
        // The closing bar makes an empty name visible: "? " yields one, seen as the doubled bar in
        // its case, while a bare "?" yields nothing.
        for (const auto& u : s.untracked) untracked += u + "|";
        EXPECT_EQ(show(s.staged), c.staged) << c.out;
        EXPECT_EQ(show(s.unstaged), c.unstaged) << c.out;
        EXPECT_EQ(untracked, c.untracked) << c.out;
    }
}

class GitRepoStatus : public ::testing::Test {
protected:
    // Each test starts from a new repository with a.txt committed, so that a change to it shows as
    // modified and not as untracked.
    void SetUp() override {
        repo = dir.path() / "repo";
        test::init_repo(repo);
        test::commit_file(repo, "a.txt", "one\n", "first");
    }
    test::TempDir dir;
    fs::path repo;
    const Uuid id = Uuid::parse("0b9c8d7e-6f5a-4b3c-9d2e-1f0a9b8c7d6e");
};

// One tracked file is changed and one new file added, neither of them staged, so each must appear
// in its own list.
TEST_F(GitRepoStatus, StatusAndDiffOfARealRepository) {
    test::write_file(repo / "a.txt", "two\n");
    test::write_file(repo / "new file.txt", "x");
    auto status = git_status(id, GitProjectContext{repo.string(), std::nullopt});
    auto* r = status.get_if<sm::GitStatusResult>();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_repo);
    EXPECT_EQ(r->branch, "main");
    EXPECT_EQ(show(r->unstaged), "M:a.txt|");
    EXPECT_EQ(r->untracked, std::vector<std::string>{"new file.txt"});

    auto diff = git_diff(id, GitProjectContext{repo.string(), std::nullopt}, "a.txt", false);
    ASSERT_TRUE(diff.get_if<sm::GitDiffResult>());
    EXPECT_NE(diff.get_if<sm::GitDiffResult>()->patch.find("-one\n+two\n"), std::string::npos);
    auto staged = git_diff(id, GitProjectContext{repo.string(), std::nullopt}, "a.txt", true);
    // Nothing is staged, so the same file that has a working tree patch above has an empty one
    // here, which is still a result and not an error.
    EXPECT_EQ(staged.get_if<sm::GitDiffResult>()->patch, "");
    auto escape = git_diff(id, GitProjectContext{repo.string(), std::nullopt}, "../a.txt", false);
    EXPECT_EQ(escape.get_if<sm::GitError>()->message, "path escapes project root");
}

TEST_F(GitRepoStatus, OutsideARepositoryIsNotAnError) {
    fs::create_directories(dir.path() / "plain");
    // Keep git from finding a repository above the temporary directory.
    const std::string plain = (dir.path() / "plain").string();
    // The ceiling is the parent of plain: git looks in plain itself and then stops.
    test::ScopedEnv ceiling{{"GIT_CEILING_DIRECTORIES", dir.path().string()}};
    auto status = git_status(id, GitProjectContext{plain, std::nullopt});
    auto diff = git_diff(id, GitProjectContext{plain, std::nullopt}, "x", false);
    auto staged = git_diff(id, GitProjectContext{plain, std::nullopt}, "x", true);
    ASSERT_TRUE(status.get_if<sm::GitStatusResult>());
    EXPECT_FALSE(status.get_if<sm::GitStatusResult>()->is_repo);
    ASSERT_TRUE(diff.get_if<sm::GitDiffResult>());
    EXPECT_EQ(diff.get_if<sm::GitDiffResult>()->patch, "");
    ASSERT_TRUE(staged.get_if<sm::GitDiffResult>());
    // The answer repeats which side was asked for, even when there is no repository to compare.
    EXPECT_TRUE(staged.get_if<sm::GitDiffResult>()->staged);
    // A folder that does not exist is an error, unlike one that merely holds no repository.
    auto gone = git_status(id, GitProjectContext{plain + "/missing", std::nullopt});
    EXPECT_EQ(gone.get_if<sm::GitError>()->message, "working_dir does not exist: " + plain + "/missing");
}

}  // namespace
}  // namespace velk::projects::git
