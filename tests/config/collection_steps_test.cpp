/*
 * Exercises small helpers that gather data for the daemon: picking addresses to scan, building
 * agent arguments, matching accounts and worktrees, stamping credentials, loading chats and
 * batching history. Several are templates driven here with minimal local structs or plain strings,
 * which shows the few fields they rely on. Apart from the worktree case, which needs real
 * directories and a symlink, the inputs live in memory.
 */
#include <gtest/gtest.h>

#include "daemon/config/collection_steps.hpp"
#include "support/test_support.hpp"

namespace velk {
namespace {

namespace fs = std::filesystem;
using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;

TEST(CollectionSteps, SubnetScanKeepsPrivateIpv4OncePerAddress) {
    std::vector<boost::asio::ip::address> in;
    for (const char* a : {"192.168.1.10", "10.0.0.5", "192.168.1.10", "172.16.0.1", "172.31.255.254", "172.15.255.255",
                          "172.32.0.0", "192.169.0.1", "169.254.10.20", "127.0.0.1", "8.8.8.8", "fd00::1"}) {
        in.push_back(make_address(a));
    }
    auto out = subnet_scan_addresses(in);
    EXPECT_EQ(out, (std::vector<boost::asio::ip::address_v4>{make_address_v4("192.168.1.10"),
                                                             make_address_v4("10.0.0.5"), make_address_v4("172.16.0.1"),
                                                             make_address_v4("172.31.255.254")}));
}

TEST(CollectionSteps, AgentLaunchArgs) {
    using V = std::vector<std::string>;
    EXPECT_EQ(agent_launch_args({"A", "B"}, "M", V{"C"}), (V{"A", "B", "--model", "M", "C"}));
    EXPECT_EQ(agent_launch_args({"A", "B"}, std::nullopt, V{"C"}), (V{"A", "B", "C"}));
    EXPECT_EQ(agent_launch_args({"A", "B"}, "M", std::nullopt), (V{"A", "B", "--model", "M"}));
    EXPECT_EQ(agent_launch_args({}, "M", V{"C"}), (V{"--model", "M", "C"}));
    // An empty model is still a model and keeps its flag; only nullopt leaves the flag out.
    EXPECT_EQ(agent_launch_args({}, "", std::nullopt), (V{"--model", ""}));
}

struct Account {
    std::string username;
    int uid;
};

TEST(CollectionSteps, FindOsUserFoldsAsciiCaseOnly) {
    std::vector<Account> accounts{{"admin", 1}, {"Admin", 2}, {"Ärger", 3}};
    // Both admin and Admin match once case is folded, and the earlier entry wins.
    EXPECT_EQ(find_os_user(accounts, "ADMIN")->uid, 1);
    EXPECT_FALSE(find_os_user(accounts, "admin "));
    // The first letter lies outside ASCII, so its two cases stay different even though RGER would
    // fold.
    EXPECT_FALSE(find_os_user(accounts, "äRGER"));
    EXPECT_EQ(find_os_user(accounts, "ärger"), std::nullopt);
    EXPECT_EQ(find_os_user(accounts, "Ärger")->uid, 3);
}

struct Cred {
    std::string name;
    std::optional<Uuid> node_id;
};

TEST(CollectionSteps, CredentialsAreStampedWithTheNodeId) {
    std::vector<Cred> creds{{"a", std::nullopt}, {"b", Uuid::new_v4()}};
    // The braced spelling is accepted as a UUID and comes back in the plain form.
    auto stamped = credentials_with_node_id(creds, "{67e55044-10b1-426f-9247-bb680e5fe0c8}");
    for (const auto& c : stamped) EXPECT_EQ(c.node_id->to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    // A node id that is no UUID clears the field, even for b, which arrived with an id of its own.
    for (const auto& c : credentials_with_node_id(creds, "standalone")) EXPECT_FALSE(c.node_id);
}

TEST(CollectionSteps, ChatRecordsAreLoadedAllOrNothing) {
    Uuid a = Uuid::new_v4(), b = Uuid::new_v4();
    // Returning nullopt for b plays a chat deleted between listing and loading. The record already
    // loaded for a is then given up with the exception.
    std::function<std::optional<std::string>(const Uuid&)> loader = [&](const Uuid& id) -> std::optional<std::string> {
        if (id == b) return std::nullopt;
        return id.to_string();
    };
    EXPECT_EQ(load_chat_records<std::string>({a}, loader), std::vector<std::string>{a.to_string()});
    try {
        load_chat_records<std::string>({a, b}, loader);
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "chat " + b.to_string() + " disappeared while loading records");
    }
    EXPECT_TRUE(load_chat_records<std::string>({}, loader).empty());
}

TEST(CollectionSteps, SessionHistoryRepliesSayWhetherMoreFollow) {
    // Each inner list becomes one reply, and the flag is false only on the last, which tells the
    // receiver to stop waiting.
    auto replies = session_history_messages<std::pair<std::size_t, bool>>(
        {{"a"}, {"b", "c"}, {"d"}}, [](std::vector<std::string> lines, bool more) {
            return std::pair<std::size_t, bool>{lines.size(), more};
        });
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_TRUE(replies[0].second);
    EXPECT_TRUE(replies[1].second);
    EXPECT_FALSE(replies[2].second);
    EXPECT_EQ(replies[1].first, 2u);
}

struct Row {
    fs::path path;
    int n;
};

TEST(CollectionSteps, WorktreesMatchByCanonicalPath) {
    test::TempDir dir;
    fs::create_directories(dir.path() / "wt");
    fs::create_symlink(dir.path() / "wt", dir.path() / "link");
    auto rows =
        worktree_rows_by_path(std::vector<Row>{{dir.path() / "wt", 1}, {dir.path() / "link", 2}, {"/gone/dir", 3}});
    EXPECT_EQ(rows.size(), 2u);
    // The directory and the link resolve to one key, so the later row replaces the first and three
    // rows become two. A path that no longer exists cannot be resolved and keeps its own spelling
    // as key.
    EXPECT_EQ(rows.at(fs::canonical(dir.path() / "wt").string()).n, 2);
    EXPECT_EQ(rows.at("/gone/dir").n, 3);

    fs::path target = fs::canonical(dir.path() / "wt");
    std::vector<Row> listed{{"/elsewhere", 1}, {dir.path() / "link", 2}};
    EXPECT_EQ(find_listed_worktree(listed, target)->n, 2);
    // For a path missing on disk, trailing slashes are ignored but letter case still counts.
    EXPECT_EQ(find_listed_worktree(std::vector<Row>{{"/No/Such//", 1}}, "/No/Such")->n, 1);
    EXPECT_FALSE(find_listed_worktree(std::vector<Row>{{"/no/such", 1}}, "/No/Such"));
}

}  // namespace
}  // namespace velk
