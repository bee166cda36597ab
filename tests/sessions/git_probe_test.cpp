// A session's project root is what git says of its directory, also after a repository came or
// went there since git was last asked for it.
#include "daemon/sessions/git_probe.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/test_support.hpp"

namespace velk::sessions {
namespace {

namespace fs = std::filesystem;

void git_init(const fs::path& dir) { ASSERT_EQ(std::system(("git init -q '" + dir.string() + "'").c_str()), 0); }

TEST(GitProbe, FollowsRepositoriesThatComeAndGo) {
    test::TempDir temp;
    const auto top = fs::canonical(temp.path());
    const auto work = top / "work";
    fs::create_directories(work / "deeper");
    const auto dir = (work / "deeper").string();

    EXPECT_EQ(git_toplevel(dir), std::nullopt);
    EXPECT_EQ(git_toplevel(dir), std::nullopt);
    git_init(top);
    EXPECT_EQ(git_toplevel(dir), top.string());
    // A repository nearer the directory is its top level from now on.
    git_init(work);
    EXPECT_EQ(git_toplevel(dir), work.string());
    fs::remove_all(work / ".git");
    EXPECT_EQ(git_toplevel(dir), top.string());
    fs::remove_all(top / ".git");
    EXPECT_EQ(git_toplevel(dir), std::nullopt);
    // The directory replaced by another of the same name, inside a repository of its own.
    fs::remove_all(work);
    fs::create_directories(work / "deeper");
    git_init(work / "deeper");
    EXPECT_EQ(git_toplevel(dir), dir);
}

}  // namespace
}  // namespace velk::sessions
