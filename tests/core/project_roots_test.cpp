// The directory a project was made with outlives the run: what a start finds in a project's place
// is compared with what was kept, and a project with nothing kept is taken as it is first seen.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "daemon/core/project_roots.hpp"
#include "support/test_support.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;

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
    test::TempDir tmp;
    std::shared_ptr<MemoryKeeper> keeper = std::make_shared<MemoryKeeper>();
    Uuid id = Uuid::new_v4();
    fs::path dir = tmp.path() / "p";
};

TEST_F(RootsAcrossAStart, AFolderPutInThePlaceWhileStoppedIsNotTheProjects) {
    fs::create_directory(dir);
    next_run().learn(id, dir.string());
    const auto made_with = platform::identity_of(dir.string());
    fs::rename(dir, tmp.path() / "p-old");
    fs::create_directory_symlink(tmp.path(), dir);

    auto roots = next_run();
    EXPECT_FALSE(roots.recall(id, dir.string()));
    EXPECT_EQ(roots.expected(id, dir.string()), made_with);
    EXPECT_EQ(keeper->kept.at(id).identity, *made_with);
}

TEST_F(RootsAcrossAStart, AProjectWithNothingKeptIsTakenAsFirstSeenAndForgottenWithIt) {
    fs::create_directory(dir);
    auto roots = next_run();
    EXPECT_TRUE(roots.recall(id, dir.string()));
    ASSERT_TRUE(keeper->kept.contains(id));
    EXPECT_EQ(keeper->kept.at(id).identity, platform::identity_of(dir.string()));
    EXPECT_TRUE(next_run().recall(id, dir.string()));

    // A folder that did not exist at creation is taken, and kept, at its first use.
    const Uuid later = Uuid::new_v4();
    const fs::path missing = tmp.path() / "later";
    roots.learn(later, missing.string());
    EXPECT_FALSE(keeper->kept.contains(later));
    fs::create_directory(missing);
    EXPECT_EQ(roots.expected(later, missing.string()), platform::identity_of(missing.string()));
    EXPECT_TRUE(keeper->kept.contains(later));

    roots.forget(id);
    EXPECT_FALSE(keeper->kept.contains(id));
}

}  // namespace
}  // namespace velk
