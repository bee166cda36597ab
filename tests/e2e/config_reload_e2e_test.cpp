// Edits of config.toml under running cluster nodes: a new cluster token and a new peer reach the
// peer links without a restart.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "support/cluster_fixture.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;

TEST(ConfigReloadE2e, AnEditedClusterTokenAndANewPeerLinkRunningNodes) {
    TestCluster::Options options;
    options.nodes = 2;
    options.linked = false;
    TestCluster cluster(options);
    for (int i = 0; i < 2; ++i) cluster.start(i);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(cluster.wait_healthy(i));
        ASSERT_TRUE(wait_until(
            [&] { return cluster.process(i).stderr_text().find("config watcher started") != std::string::npos; }, 30s));
    }
    // The first node takes a new token and learns of the second, which still has the old one:
    // its hello, with the new token, is refused. Once the second takes the new token too, the
    // first's next dial links them.
    auto edit = [&](int i, bool add_peer) {
        auto& p = cluster.process(i);
        std::string text = std::regex_replace(read_file(p.config_path()), std::regex(R"(cluster_token = "[^"]*")"),
                                              R"(cluster_token = "edited-shared-secret")");
        if (add_peer)
            text = std::regex_replace(text, std::regex(R"(peers = \[[^\]]*\])"),
                                      "peers = [\"" + cluster.node(1).peer_address() + "\"]");
        std::ofstream(p.config_path()) << text;
        return wait_until(
            [&] { return p.stderr_text().find("cluster_token changed - applying live update") != std::string::npos; },
            30s);
    };
    ASSERT_TRUE(edit(0, true));
    ASSERT_TRUE(wait_until(
        [&] { return cluster.process(0).stderr_text().find("new peer detected in config") != std::string::npos; }, 30s));
    ASSERT_TRUE(wait_until(
        [&] { return cluster.process(1).stderr_text().find("invalid cluster token") != std::string::npos; }, 90s));
    EXPECT_EQ(cluster.peers_connected(1), 0);

    ASSERT_TRUE(edit(1, false));
    EXPECT_TRUE(cluster.wait_peers(0, 1, 120s));
    EXPECT_TRUE(cluster.wait_peers(1, 1, 120s));
}

}  // namespace
}  // namespace velk::test
