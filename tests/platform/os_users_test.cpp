/*
 * Tests the account lookups in two ways: parse_login_defs gets fixed texts, while the other
 * functions read the accounts of the machine the test runs on. Those live tests rely only on root,
 * with uid 0 and home /root, and on a name assumed not to exist.
 */
#include "platform/os_users.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace velk::platform {
namespace {

TEST(LoginDefs, ReadsUidRange) {
    struct Case {
        const char* text;
        std::uint32_t min, max;
    };
    // Each limit falls back on its own to 1000 or 60000 when it is missing, commented out or not a
    // number. SYS_UID_MIN must not be mistaken for UID_MIN.
    const std::vector<Case> cases = {
        {"", 1000, 60000},
        {"UID_MIN\t\t\t 500\nUID_MAX 30000\n", 500, 30000},
        {"# UID_MIN 5\nUID_MIN 2000 # note\n", 2000, 60000},
        {"UID_MIN abc\nSYS_UID_MIN 100\n", 1000, 60000},
    };
    for (const auto& c : cases) {
        auto r = parse_login_defs(c.text);
        EXPECT_EQ(r.min, c.min) << c.text;
        EXPECT_EQ(r.max, c.max) << c.text;
    }
}

TEST(OsUsers, ListsRootAsSystemAccountSortedByName) {
    auto users = list_os_users();
    ASSERT_FALSE(users.empty());
    EXPECT_TRUE(std::is_sorted(users.begin(), users.end(),
                               [](const OsUser& a, const OsUser& b) { return a.username < b.username; }));
    auto root = std::find_if(users.begin(), users.end(), [](const OsUser& u) { return u.username == "root"; });
    ASSERT_NE(root, users.end());
    EXPECT_EQ(root->uid, 0u);
    EXPECT_TRUE(root->is_system);
    EXPECT_EQ(root->home_dir, "/root");
}

TEST(OsUsers, KnownUsersAreExactNames) {
    EXPECT_TRUE(is_known_os_user("root"));
    EXPECT_FALSE(is_known_os_user(""));
    EXPECT_FALSE(is_known_os_user("ROOT"));
    EXPECT_FALSE(is_known_os_user("velk-no-such-user"));
    // A view of six characters with a NUL after "root": a lookup that treats it as a C string
    // would stop there and wrongly find root.
    EXPECT_FALSE(is_known_os_user(std::string_view("root\0x", 6)));
    EXPECT_EQ(os_user_home_dir("root"), "/root");
    EXPECT_EQ(os_user_home_dir(""), std::nullopt);
    EXPECT_EQ(os_user_home_dir("velk-no-such-user"), std::nullopt);
}

TEST(OsUsers, HostName) { EXPECT_FALSE(local_host_name().empty()); }

}  // namespace
}  // namespace velk::platform
