#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"

namespace fs = std::filesystem;

namespace {

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::size_t entries_in(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Sets the process umask for the life of the object.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }

private:
    mode_t old_;
};

class AtomicFileTest : public ::testing::Test {
protected:
    velk::test::TempDir dir_;
    fs::path target_ = dir_.path() / "config.toml";
};

TEST_F(AtomicFileTest, CreatesThenReplacesContentsLeavingNoTemp) {
    velk::write_file_atomically(target_, "first = 1\n");
    EXPECT_EQ(velk::test::read_file(target_), "first = 1\n");
    velk::write_file_atomically(target_, "second = 2\n");
    EXPECT_EQ(velk::test::read_file(target_), "second = 2\n");
    velk::write_file_atomically(target_, "");
    EXPECT_EQ(velk::test::read_file(target_), "");
    EXPECT_EQ(entries_in(dir_.path()), 1u);
}

TEST_F(AtomicFileTest, WritesLargeContentsWhole) {
    std::string big(8 << 20, 'x');
    for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i / 4096 % 26);
    velk::write_file_atomically(target_, big);
    EXPECT_EQ(velk::test::read_file(target_), big);
}

TEST_F(AtomicFileTest, GivesExactlyTheRequestedMode) {
    // A wide old file, a leftover temp file and a permissive umask must not widen the result.
    velk::test::write_file(target_, "old");
    fs::permissions(target_, fs::perms(0644));
    velk::test::write_file(dir_.path() / "config.toml.tmp", "stale");
    fs::permissions(dir_.path() / "config.toml.tmp", fs::perms(0666));
    {
        Umask open_umask(0);
        velk::write_file_atomically(target_, "secret");
    }
    EXPECT_EQ(mode_of(target_), 0600u);
    EXPECT_EQ(velk::test::read_file(target_), "secret");
    EXPECT_FALSE(fs::exists(dir_.path() / "config.toml.tmp"));

    // A restrictive umask must not narrow it either.
    Umask strict_umask(077);
    velk::write_file_atomically(target_, "shared", 0644);
    EXPECT_EQ(mode_of(target_), 0644u);
}

TEST_F(AtomicFileTest, ConcurrentWritersLeaveOneWholeVersion) {
    constexpr int kWriters = 8;
    std::vector<std::string> versions;
    for (int i = 0; i < kWriters; ++i) versions.emplace_back(1 << 20, static_cast<char>('a' + i));
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < kWriters; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round) {
                try {
                    velk::write_file_atomically(target_, versions[i]);
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    std::string result = velk::test::read_file(target_);
    ASSERT_EQ(result.size(), std::size_t{1} << 20);
    EXPECT_EQ(result.find_first_not_of(result[0]), std::string::npos) << "mixed versions";
    EXPECT_EQ(entries_in(dir_.path()), 1u);
}

TEST_F(AtomicFileTest, UsesTheGivenTempSuffix) {
    velk::write_file_atomically(target_, "x", 0600, ".json.tmp");
    EXPECT_EQ(velk::test::read_file(target_), "x");
    EXPECT_EQ(entries_in(dir_.path()), 1u);
}

TEST_F(AtomicFileTest, RelativeTargetSyncsTheCurrentDirectory) {
    fs::path old_cwd = fs::current_path();
    fs::current_path(dir_.path());
    EXPECT_NO_THROW(velk::write_file_atomically("plain.txt", "relative"));
    fs::current_path(old_cwd);
    EXPECT_EQ(velk::test::read_file(dir_.path() / "plain.txt"), "relative");
}

TEST_F(AtomicFileTest, MissingDirectoryFailsNamingThePathAndLeavesNothing) {
    fs::path target = dir_.path() / "missing" / "config.toml";
    try {
        velk::write_file_atomically(target, "x");
        FAIL() << "expected an error";
    } catch (const velk::Error& e) {
        EXPECT_EQ(e.message(), "failed to write " + target.string());
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
    }
    EXPECT_EQ(entries_in(dir_.path()), 0u);
}

TEST_F(AtomicFileTest, FailedRenameRemovesTheTempAndKeepsTheTarget) {
    // A directory cannot be replaced by a file: the write succeeds, the rename fails.
    fs::create_directory(target_);
    velk::test::write_file(target_ / "inside", "keep");
    EXPECT_THROW(velk::write_file_atomically(target_, "x"), velk::Error);
    EXPECT_TRUE(fs::is_directory(target_));
    EXPECT_EQ(velk::test::read_file(target_ / "inside"), "keep");
    EXPECT_FALSE(fs::exists(dir_.path() / "config.toml.tmp"));
}

}  // namespace

#include "util/private_dirs.hpp"

TEST(PrivateDirectories, CreatesMissingLevelsOwnerOnlyAndLeavesExistingOnes) {
    velk::test::TempDir tmp;
    std::filesystem::permissions(tmp.path(), std::filesystem::perms::all);
    ::umask(022);
    std::error_code ec;
    auto leaf = tmp.path() / "a" / "b";
    EXPECT_TRUE(velk::create_private_directories(leaf, ec));
    ASSERT_FALSE(ec) << ec.message();
    for (auto p : {tmp.path() / "a", leaf}) {
        EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all)
            << p;
    }
    EXPECT_EQ(std::filesystem::status(tmp.path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::all);
    EXPECT_FALSE(velk::create_private_directories(leaf, ec));
    EXPECT_FALSE(ec);
}
