// A project's folder is known by who owns it, beyond the run: what a start finds in a project's
// place is held to the owner that was kept; a folder made again by that owner is the project's,
// one of another owner or another account's link is not; a project with nothing kept (or kept by
// an older daemon, by device and inode) is taken as it is first seen.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "daemon/core/project_roots.hpp"
#include "support/test_support.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kStranger = 54321;

// What a database would hold.
struct MemoryKeeper final : ProjectRootKeeper {
    std::map<Uuid, KnownProjectRoot> kept;
    void keep(const KnownProjectRoot& root) override { kept.insert_or_assign(root.project, root); }
    void forget(const Uuid& project) override { kept.erase(project); }
};

struct RootsAcrossAStart : ::testing::Test {
    // The roots of a new run, from what the last one kept.
    ProjectRoots next_run() {
        ProjectRoots roots;
        std::vector<KnownProjectRoot> before;
        for (const auto& [id, root] : keeper->kept) before.push_back(root);
        roots.keep_with(keeper, before);
        return roots;
    }
    // What a request finds: the folder opened, or why not.
    std::string served(const ProjectRoots& roots) {
        try {
            open_project_folder(dir.string(), roots.expected(id, dir.string()));
            return "served";
        } catch (const platform::BeneathError& e) {
            return "unavailable: " + e.message();
        } catch (const std::exception& e) {
            return e.what();
        }
    }
    test::TempDir tmp;
    std::shared_ptr<MemoryKeeper> keeper = std::make_shared<MemoryKeeper>();
    Uuid id = Uuid::new_v4();
    fs::path dir = tmp.path() / "p";
};

TEST_F(RootsAcrossAStart, AFolderMadeAgainByItsOwnerIsTheProjects) {
    fs::create_directory(dir);
    next_run().learn(id, dir.string());
    EXPECT_EQ(keeper->kept.at(id).owner, ::geteuid());
    for (int i = 0; i < 3; ++i) {
        fs::remove_all(dir);
        fs::create_directory(dir);
        auto roots = next_run();
        EXPECT_TRUE(roots.recall(id, dir.string()));
        EXPECT_EQ(served(roots), "served");
    }
    // Gone while stopped: nothing to refuse, and nothing forgotten.
    fs::remove_all(dir);
    EXPECT_TRUE(next_run().recall(id, dir.string()));
    EXPECT_EQ(keeper->kept.at(id).owner, ::geteuid());
}

TEST_F(RootsAcrossAStart, AFolderOfAnotherOwnerOrAnothersLinkInThePlaceIsNotTheProjects) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
    fs::create_directory(dir);
    next_run().learn(id, dir.string());
    fs::rename(dir, tmp.path() / "p-old");
    fs::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), kStranger, kStranger), 0);
    auto roots = next_run();
    EXPECT_FALSE(roots.recall(id, dir.string()));
    EXPECT_EQ(served(roots), "project root " + dir.string() + " is not the directory the project was made with");
    EXPECT_EQ(keeper->kept.at(id).owner, 0u);

    fs::remove(dir);
    fs::create_directory_symlink(tmp.path() / "p-old", dir);
    ASSERT_EQ(::lchown(dir.c_str(), kStranger, kStranger), 0);
    roots = next_run();
    EXPECT_FALSE(roots.recall(id, dir.string()));
    EXPECT_EQ(served(roots), "unavailable: a symbolic link on the path was not followed");

    // A project of another account: a folder of root's in its place is not it either.
    const Uuid theirs = Uuid::new_v4();
    const fs::path their_dir = tmp.path() / "theirs";
    fs::create_directory(their_dir);
    ASSERT_EQ(::chown(their_dir.c_str(), kStranger, kStranger), 0);
    roots.learn(theirs, their_dir.string());
    EXPECT_EQ(keeper->kept.at(theirs).owner, kStranger);
    fs::remove(their_dir);
    fs::create_directory(their_dir);
    EXPECT_FALSE(next_run().recall(theirs, their_dir.string()));
}

TEST_F(RootsAcrossAStart, AProjectWithNothingKeptIsTakenAsFirstSeenAndForgottenWithIt) {
    fs::create_directory(dir);
    auto roots = next_run();
    EXPECT_TRUE(roots.recall(id, dir.string()));
    ASSERT_TRUE(keeper->kept.contains(id));
    EXPECT_EQ(keeper->kept.at(id).owner, ::geteuid());
    EXPECT_TRUE(next_run().recall(id, dir.string()));

    // A folder that did not exist at creation is taken, and kept, at its first use.
    const Uuid later = Uuid::new_v4();
    const fs::path missing = tmp.path() / "later";
    roots.learn(later, missing.string());
    EXPECT_FALSE(keeper->kept.contains(later));
    fs::create_directory(missing);
    EXPECT_EQ(roots.expected(later, missing.string()).uid, ::geteuid());
    EXPECT_TRUE(keeper->kept.contains(later));

    roots.forget(id);
    EXPECT_FALSE(keeper->kept.contains(id));
}

// A record an older daemon kept has the folder's device and inode alone: the owner of the folder
// there at the first start becomes the project's, the same directory or one made again.
TEST_F(RootsAcrossAStart, AnOlderDaemonsRecordTakesTheOwnerOfTheFolderThere) {
    fs::create_directory(dir);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    keeper->kept[id] =
        KnownProjectRoot{id, dir.string(), std::nullopt, platform::DirIdentity{st.st_dev, st.st_ino + 1}};
    auto roots = next_run();
    EXPECT_TRUE(roots.recall(id, dir.string()));
    EXPECT_EQ(keeper->kept.at(id).owner, ::geteuid());
    EXPECT_EQ(keeper->kept.at(id).identity, (platform::DirIdentity{st.st_dev, st.st_ino}));
    EXPECT_EQ(served(roots), "served");
}

TEST(RecordedOwners, RootAndTheDaemonsOwnAccountStandForEachOther) {
    const uid_t self = ::geteuid();
    EXPECT_TRUE(owner_stands_for(kStranger, kStranger));
    EXPECT_TRUE(owner_stands_for(0, self));
    EXPECT_TRUE(owner_stands_for(self, 0));
    EXPECT_FALSE(owner_stands_for(kStranger, 0));
    EXPECT_FALSE(owner_stands_for(0, kStranger));
    EXPECT_FALSE(owner_stands_for(self, kStranger));
    EXPECT_FALSE(owner_stands_for(kStranger, kStranger + 1));
}

}  // namespace
}  // namespace velk
