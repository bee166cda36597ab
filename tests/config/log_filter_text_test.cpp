// Which log filter the daemon starts with: the environment, then config.toml.
#include <gtest/gtest.h>

#include <cstdlib>

#include "daemon/config/daemon_config.hpp"
#include "daemon/core/logging.hpp"
#include "support/test_support.hpp"

namespace velk {
namespace {

using test::TempDir;
using test::write_file;

class FilterPrecedence : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* v = std::getenv(log::kFilterEnvVar)) saved_ = v;
        ::unsetenv(log::kFilterEnvVar);
    }
    void TearDown() override {
        if (saved_)
            ::setenv(log::kFilterEnvVar, saved_->c_str(), 1);
        else
            ::unsetenv(log::kFilterEnvVar);
    }
    std::optional<std::string> saved_;
    TempDir dir;
};

TEST_F(FilterPrecedence, ConfigValueUntrimmedBlankIgnoredEnvironmentWins) {
    auto config = dir.path() / "config.toml";
    struct Case {
        std::string file;
        std::optional<std::string> expected;
    };
    for (const auto& c : std::vector<Case>{
             {"log_filter = \" info \"\n", " info "},
             {"log_filter = \"  \"\n", std::nullopt},
             {"port = \"not a number\"\nlog_filter = \"debug\"\n", "debug"},
             {"log_filter = 5\n", std::nullopt},
             {"not toml = = =\n", std::nullopt},
         }) {
        write_file(config, c.file);
        EXPECT_EQ(log_filter_text(config), c.expected) << c.file;
    }
    EXPECT_EQ(log_filter_text(dir.path() / "missing.toml"), std::nullopt);
    ::setenv(log::kFilterEnvVar, "", 1);
    write_file(config, "log_filter = \"debug\"\n");
    EXPECT_EQ(log_filter_text(config), "");
}

}  // namespace
}  // namespace velk
