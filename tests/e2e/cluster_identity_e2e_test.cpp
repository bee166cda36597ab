// Three real velkd processes describe themselves to each other in their hellos, and a client of
// one sees in its cluster_status what each peer announced: the address clients reach it at (the
// environment's word first, else a detected address with the client port, never the peer port),
// its name (the configured one, else the host name), its session default, its commands, what it
// can hand out for updates and its executable's digest.
#include <gtest/gtest.h>

#include <unistd.h>

#include "support/cluster_fixture.hpp"
#include "wire/json/reader.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;

std::string host_name() {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

TEST(ClusterIdentityE2e, PeersAreListedWithWhatTheyAnnouncedOfThemselves) {
    TestCluster::Options o;
    o.token = kTestToken;
    o.cluster_token = kTestClusterToken;
    o.node_config = {"", "display_name = \"node-b\"\ndefault_pty_shell = \"/bin/sh\"\n", ""};
    TestCluster cluster(o);
    cluster.start(2);
    cluster.start(1, {{"VELKD_ADVERTISE_ADDRESS", "node-b.example:7000"}});
    cluster.start(0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(cluster.wait_healthy(i));
    ASSERT_TRUE(cluster.wait_linked());

    auto client = cluster.client(0);
    client->send_text(R"({"type":"cluster_status"})");
    auto reply = client->next_of_type("cluster_status", 30s);
    ASSERT_TRUE(reply);
    auto status = json::parse(*reply);
    std::map<std::string, json::Value> peers;
    for (const auto& p : status.find("cluster")->find("peers")->as_array()) peers[p.find("id")->as_string()] = p;
    ASSERT_EQ(peers.size(), 2u) << *reply;

    const auto& b = peers.at(cluster.node(1).id.to_string());
    EXPECT_EQ(b.find("address")->as_string(), "node-b.example:7000");
    // The link's address: the dialled one, or the peer's source host with its peer port.
    const std::string link = b.find("peer_address")->as_string();
    EXPECT_EQ(link.substr(link.rfind(':') + 1), std::to_string(cluster.node(1).peer_port)) << link;
    EXPECT_EQ(b.find("display_name")->as_string(), "node-b");
    EXPECT_EQ(b.find("default_pty_shell")->as_string(), "/bin/sh");

    const auto& c = peers.at(cluster.node(2).id.to_string());
    EXPECT_EQ(c.find("display_name")->as_string(), host_name());
    // A detected address of its own with its client port.
    std::string expected = "127.0.0.1";
    for (const auto& a : c.find("addresses")->as_array())
        if (a.as_string() != "127.0.0.1") {
            expected = a.as_string();
            break;
        }
    EXPECT_EQ(c.find("address")->as_string(), expected + ":" + std::to_string(cluster.process(2).port()));

    for (const auto* peer : {&b, &c}) {
        ASSERT_FALSE(peer->find("commands")->as_array().empty()) << *reply;
        EXPECT_FALSE(peer->find("commands")->as_array().front().find("name")->as_string().empty());
        std::vector<std::string> platforms;
        for (const auto& p : peer->find("daemon_platforms")->as_array()) platforms.push_back(p.as_string());
        EXPECT_NE(std::find(platforms.begin(), platforms.end(), VELK_PLATFORM), platforms.end()) << *reply;
        ASSERT_EQ(peer->find("daemon_hash")->kind(), json::Kind::String) << *reply;
        EXPECT_EQ(peer->find("daemon_hash")->as_string().size(), 64u);
        EXPECT_EQ(peer->find("version")->as_string(), VELK_VERSION);
    }
}

}  // namespace
}  // namespace velk::test
