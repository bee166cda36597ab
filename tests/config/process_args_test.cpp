/*
 * Checks that the config path is read from the process's own command line. One test forks and
 * executes the same binary with a filter that selects the child test, which compares what
 * config_arg() finds with a path passed in the environment; the exit status carries the result
 * back. The last test hands over argument lists directly and needs no process.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "daemon/config/config_file_records.hpp"
#include "daemon/config/config_paths.hpp"
#include "daemon/config/daemon_config.hpp"
#include "support/test_support.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;

// Run again by the test below with "--config <path>" on its own command line.
TEST(ProcessArgs, ChildLoadsTheConfigNamedOnItsCommandLine) {
    const char* expected = std::getenv("VELK_TEST_EXPECTED_CONFIG");
    if (!expected) GTEST_SKIP() << "only meaningful when started with --config";
    ASSERT_EQ(config_arg(), fs::path(expected));
    EXPECT_EQ(config_path(), fs::path(expected));
    // For <dir>/config/config.toml the data directory is <dir>/data, a sibling of the config
    // directory.
    EXPECT_EQ(ensure_data_dir(), fs::path(expected).parent_path().parent_path() / "data");
    ConfigFileRecords records;
    DaemonConfig c = load_config(records);
    EXPECT_TRUE(c.token);
    EXPECT_TRUE(fs::exists(expected));
}

TEST(ProcessArgs, ConfigOptionAnywhereOnTheCommandLineSelectsTheFile) {
    test::TempDir dir;
    fs::path config = dir.path() / "config" / "config.toml";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("VELK_TEST_EXPECTED_CONFIG", config.c_str(), 1);
        ::execl("/proc/self/exe", "velk_config_tests", "--gtest_filter=ProcessArgs.Child*", "--config", config.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // 127 means that execl itself failed, since the forked copy reaches _exit only then.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::exists(config));
    EXPECT_TRUE(fs::is_directory(dir.path() / "data"));
}

TEST(ProcessArgs, ConfigOptionTakesItsPathJoinedOrAfterIt) {
    using Args = std::vector<std::string>;
    EXPECT_EQ(config_arg(Args{"velkd", "--config", "/a/c.toml"}), fs::path("/a/c.toml"));
    EXPECT_EQ(config_arg(Args{"velkd", "--config=/a/c.toml"}), fs::path("/a/c.toml"));
    // The first occurrence wins.
    EXPECT_EQ(config_arg(Args{"velkd", "--config=/a/c.toml", "--config", "/b/c.toml"}), fs::path("/a/c.toml"));
    EXPECT_EQ(config_arg(Args{"velkd", "--config="}), std::nullopt);
    EXPECT_EQ(config_arg(Args{"velkd", "--config"}), std::nullopt);
    // The option's name has to match whole; a longer word that begins with it is another option.
    EXPECT_EQ(config_arg(Args{"velkd", "--configs=/a"}), std::nullopt);
}

}  // namespace
}  // namespace velk
