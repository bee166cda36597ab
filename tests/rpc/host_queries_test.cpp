/*
 * Checks the small functions behind host queries by what they return for given input: home and
 * parent paths, the log tail, the token and start time of a notifications request, and what is
 * read about users and processes. Files and a process tree are built in temporary directories, so
 * most results do not depend on the machine. The fallback home and the user list do, and only
 * properties that hold on any ordinary Linux host are checked for them.
 */
#include <gtest/gtest.h>

#include "daemon/config/daemon_config.hpp"
#include "daemon/host/daemon_log_tail.hpp"
#include "daemon/host/host_paths.hpp"
#include "daemon/host/notifications_route.hpp"
#include "daemon/rpc/route_door.hpp"
#include "platform/os_users.hpp"
#include "platform/process_list.hpp"
#include "support/test_support.hpp"
#include "util/error.hpp"

namespace velk::rpc {
namespace {

// The tilde is expanded only when it stands alone or a separator follows, so "~x" stays as it is.
// Slashes and backslashes both count, and a run of them collapses into one.
TEST(HostPaths, ExpandUserPath) {
    struct Case {
        std::string in, out;
    };
    for (const auto& c : std::vector<Case>{{"~", "/home/u"},
                                           {"~/", "/home/u"},
                                           {"~\\", "/home/u"},
                                           {"~//\\\\src", "/home/u/src"},
                                           {"~/a/b", "/home/u/a/b"},
                                           {"~x", "~x"},
                                           {"", ""},
                                           {".", "."},
                                           {"/abs", "/abs"}}) {
        EXPECT_EQ(host::expand_user_path(c.in, "/home/u"), c.out) << c.in;
    }
    // A home that ends in a slash does not produce a double one.
    EXPECT_EQ(host::expand_user_path("~/a", "/home/u/"), "/home/u/a");
}

// The root has no parent at all, while a bare relative name has an empty one; callers can tell the
// two apart.
TEST(HostPaths, ParentText) {
    EXPECT_EQ(host::parent_text("/"), std::nullopt);
    EXPECT_EQ(host::parent_text("/a"), "/");
    EXPECT_EQ(host::parent_text("/a/b/"), "/a");
    EXPECT_EQ(host::parent_text("rel"), "");
    EXPECT_EQ(host::parent_text("a/b"), "a");
}

TEST(HostPaths, HomeComesFromConfigFirst) {
    DaemonConfig config;
    config.default_working_dir = "/work";
    config.env["HOME"] = "/env-home";
    EXPECT_EQ(host::resolve_user_path(config), "/work");
    EXPECT_EQ(host::users_root_dir(config), "/work");
    // An empty setting counts as unset, so the lookup moves on to HOME.
    config.default_working_dir = "";
    EXPECT_EQ(host::resolve_user_path(config), "/env-home");
    // An empty USERPROFILE must not hide the HOME that is still set.
    config.env["USERPROFILE"] = "";
    EXPECT_EQ(host::resolve_user_path(config), "/env-home");
    // With nothing configured the result comes from the machine, so only its presence can be
    // checked.
    config.env.clear();
    EXPECT_FALSE(host::resolve_user_path(config).empty());
}

// A missing file gives one placeholder line instead of an error, and the final newline does not
// add an empty last line.
TEST(DaemonLogTail, LastLinesWithoutLineEnds) {
    test::TempDir dir;
    auto log = dir.path() / "velkd.log";
    EXPECT_EQ(host::read_log_tail(log, 5), std::vector<std::string>{"(no log file found)"});
    test::write_file(log, "one\r\ntwo\nthree\n");
    EXPECT_EQ(host::read_log_tail(log, 2), (std::vector<std::string>{"two", "three"}));
    EXPECT_EQ(host::read_log_tail(log, 10), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_TRUE(host::read_log_tail(log, 0).empty());
    // Bytes that are not UTF-8 fail the whole read, even though the first line is valid.
    test::write_file(log, "ok\n\xff\xfe\n");
    EXPECT_THROW(host::read_log_tail(log, 5), Error);
}

// The "Bearer " prefix is matched with its case, so "bearer abc" is kept whole as the token. A
// control character makes the token empty, the same as no header.
TEST(NotificationsRoute, TokenAndSince) {
    EXPECT_EQ(rpc::presented_token(std::nullopt), "");
    EXPECT_EQ(rpc::presented_token("Bearer abc"), "abc");
    EXPECT_EQ(rpc::presented_token("abc"), "abc");
    EXPECT_EQ(rpc::presented_token("bearer abc"), "bearer abc");
    EXPECT_EQ(rpc::presented_token("Bearer a\x01"), "");
    // Anything that is not a whole signed 64-bit number reads as 0, including 9223372036854775808,
    // one past the maximum.
    for (auto [in, out] : std::vector<std::pair<std::optional<std::string>, std::int64_t>>{
             {std::nullopt, 0},
             {"", 0},
             {"12a", 0},
             {"-", 0},
             {"+", 0},
             {"9223372036854775808", 0},
             {"+15", 15},
             {"-15", -15},
             {"9223372036854775807", 9223372036854775807}}) {
        EXPECT_EQ(host::parse_since_ms(in), out) << in.value_or("<none>");
    }
}

TEST(Platform, UidMinAndCmdline) {
    EXPECT_EQ(platform::parse_login_defs("# comment\nUID_MIN\t\t\t 500\nUID_MAX 60000\n").min, 500u);
    // The key must match in full; a longer name that starts with UID_MIN leaves the default of
    // 1000.
    EXPECT_EQ(platform::parse_login_defs("UID_MINIMUM 5\n").min, 1000u);
    EXPECT_EQ(platform::parse_login_defs("").min, 1000u);
    // The explicit length keeps the embedded NULs, which become spaces. 19 also takes in the
    // literal's own terminator, and neither NUL at the end leaves a trailing space.
    EXPECT_EQ(platform::cmdline_text(std::string("claude\0--resume\0x\0", 19)), "claude --resume x");
    EXPECT_EQ(platform::cmdline_text(""), std::nullopt);
}

TEST(Platform, AdoptableProcessesFromAProcTree) {
    test::TempDir proc;
    auto add = [&](const std::string& pid, const std::string& comm, const std::string& cmdline) {
        std::filesystem::create_directories(proc.path() / pid);
        test::write_file(proc.path() / pid / "comm", comm + "\n");
        test::write_file(proc.path() / pid / "cmdline", cmdline);
    };
    // Process 42 is added before 7 and named with a capital, so the result shows both numeric
    // ordering and a match that ignores case.
    add("42", "Claude", std::string("claude\0chat\0", 12));
    add("7", "claude-code", "");
    add("8", "bash", "bash");
    std::filesystem::create_directories(proc.path() / "self");
    // The reported working directory is the folder of the exe link's target; 7 has no such link
    // and reports none.
    std::filesystem::create_symlink("/usr/local/bin/claude", proc.path() / "42" / "exe");
    auto list = platform::list_adoptable_processes(proc.path());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].pid, 7u);
    EXPECT_EQ(list[0].cmdline, std::nullopt);
    EXPECT_EQ(list[0].working_dir, std::nullopt);
    EXPECT_EQ(list[1].pid, 42u);
    EXPECT_EQ(list[1].cmdline, "claude chat");
    EXPECT_EQ(list[1].working_dir, "/usr/local/bin");
}

TEST(Platform, OsUsersAreSortedAndIncludeRoot) {
    auto users = platform::list_os_users();
    ASSERT_FALSE(users.empty());
    EXPECT_TRUE(std::is_sorted(users.begin(), users.end(), [](auto& a, auto& b) { return a.username < b.username; }));
    auto root = std::find_if(users.begin(), users.end(), [](auto& u) { return u.username == "root"; });
    // Stops here when root is missing, because the lines below dereference the iterator.
    ASSERT_NE(root, users.end());
    EXPECT_EQ(root->uid, 0u);
    EXPECT_TRUE(root->is_system);
}

}  // namespace
}  // namespace velk::rpc
