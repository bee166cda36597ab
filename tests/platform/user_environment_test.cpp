// The environment a program started as another account begins with.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "platform/user_environment.hpp"
#include "support/scoped_env.hpp"

namespace velk::platform {
namespace {

using Assignments = std::vector<std::pair<std::string, std::string>>;

// Blank lines, comment lines, lines without an equals sign, and names that are empty or hold a
// space give no entry. A leading export, outer blanks and the carriage return are dropped. Quotes
// go only as a pair, so HALF keeps its open one, while EMPTY stays with an empty value.
TEST(UserEnvironment, EnvironmentFilesAsALoginReadsThem) {
    EXPECT_EQ(parse_environment_file("# comment\n\nLANG=C.UTF-8\nexport TZ=\"Europe/Paris\"\r\n  EDITOR='vi'  \n"
                                     "=no-name\nno assignment\nSPACED NAME=x\nEMPTY=\nHALF=\"open\n"),
              (Assignments{
                  {"LANG", "C.UTF-8"}, {"TZ", "Europe/Paris"}, {"EDITOR", "vi"}, {"EMPTY", ""}, {"HALF", "\"open"}}));
}

TEST(UserEnvironment, AnAccountStartsFromItsOwnVariablesNotThoseOfThisProcess) {
    // Set so that the AWS_ check below has something to catch; otherwise it would pass wherever no
    // such variable exists.
    test::ScopedEnv secret({{"AWS_SECRET_ACCESS_KEY", "daemon-only"}});
    const passwd* pw = ::getpwuid(::geteuid());
    ASSERT_TRUE(pw);
    const std::string me = pw->pw_name;
    auto env = account_environment(me);
    auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
    EXPECT_TRUE(has("HOME=" + std::string(pw->pw_dir)));
    EXPECT_TRUE(has("USER=" + me));
    EXPECT_TRUE(has("LOGNAME=" + me));
    EXPECT_TRUE(std::any_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("PATH=/"); }));
    EXPECT_FALSE(std::any_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("AWS_"); }));
    EXPECT_TRUE(account_environment("velk-no-such-account").empty());

    EXPECT_FALSE(is_other_account(me));
    // A name without an account counts as other too, so true does not mean that the account
    // exists.
    EXPECT_TRUE(is_other_account("velk-no-such-account"));
    if (::geteuid() == 0 && ::getpwnam("nobody")) {
        EXPECT_TRUE(is_other_account("nobody"));
    }
}

}  // namespace
}  // namespace velk::platform
