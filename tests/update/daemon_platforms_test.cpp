// The platforms a node holds daemon executables for.
#include <gtest/gtest.h>

#include "daemon/update/daemon_platforms.hpp"
#include "support/test_support.hpp"

namespace velk::update {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

TEST(DaemonPlatforms, StagedPlatformsNeedANonEmptyExecutable) {
    TempDir dir;
    EXPECT_EQ(available_daemon_platforms(dir.path() / "missing", "linux-x64"), std::vector<std::string>{"linux-x64"});
    fs::create_directories(dir.path() / "linux-arm64");
    write_file(dir.path() / "linux-arm64" / "velkd-arm.builddate", "2026");
    EXPECT_EQ(available_daemon_platforms(dir.path(), "linux-x64"), std::vector<std::string>{"linux-x64"});
    write_file(dir.path() / "linux-arm64" / "velkd-arm", "binary");
    fs::create_directories(dir.path() / "windows-x64");
    write_file(dir.path() / "windows-x64" / "velkd.exe", "");
    EXPECT_EQ(available_daemon_platforms(dir.path(), "linux-x64"),
              (std::vector<std::string>{"linux-x64", "linux-arm64"}));
}

}  // namespace
}  // namespace velk::update
