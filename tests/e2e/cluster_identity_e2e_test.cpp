// Three real velkd processes describe themselves to each other in their hellos, and a client of
// one sees in its cluster_status what each peer announced: the address clients reach it at (the
// environment's word first, else a detected address with the client port, never the peer port),
// its name (the configured one, else the host name), its session default, its commands, what it
// can hand out for updates and its executable's digest.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <map>

#include "e2e/cluster_steps.hpp"
#include "support/cluster_fixture.hpp"
#include "support/peer_frames.hpp"
#include "support/ws_test_client.hpp"
#include "wire/messages.hpp"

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

    auto status = ask_node<wire::server_message::ClusterStatus>(
        cluster, 0, wire::ClientMessage(wire::ClientMessage::Kind::ClusterStatus), 30s);
    ASSERT_TRUE(status);
    const std::string reply = wire::serialize_server_message(*status);
    std::map<Uuid, wire::NodeInfo> peers;
    for (const auto& p : status->cluster.peers) peers[p.id] = p;
    ASSERT_EQ(peers.size(), 2u) << reply;

    const auto& b = peers.at(cluster.node(1).id);
    EXPECT_EQ(b.address, "node-b.example:7000");
    // The link's address: the dialled one, or the peer's source host with its peer port.
    const std::string link = b.peer_address;
    EXPECT_EQ(link.substr(link.rfind(':') + 1), std::to_string(cluster.node(1).peer_port)) << link;
    EXPECT_EQ(b.display_name, "node-b");
    EXPECT_EQ(b.default_pty_shell, "/bin/sh");

    const auto& c = peers.at(cluster.node(2).id);
    EXPECT_EQ(c.display_name, host_name());
    // A detected address of its own with its client port.
    std::string expected = "127.0.0.1";
    for (const auto& a : c.addresses)
        if (a != "127.0.0.1") {
            expected = a;
            break;
        }
    EXPECT_EQ(c.address, expected + ":" + std::to_string(cluster.process(2).port()));

    for (const auto* peer : {&b, &c}) {
        ASSERT_FALSE(peer->commands.empty()) << reply;
        EXPECT_FALSE(peer->commands.front().name.empty());
        EXPECT_NE(std::find(peer->daemon_platforms.begin(), peer->daemon_platforms.end(), VELK_PLATFORM),
                  peer->daemon_platforms.end())
            << reply;
        ASSERT_TRUE(peer->daemon_hash) << reply;
        EXPECT_EQ(peer->daemon_hash->size(), 64u);
        EXPECT_EQ(peer->version, VELK_VERSION);
    }
}

// The addresses config.toml remembers for member `id` (the line after its node id).
std::string remembered_addresses(const std::string& config, const Uuid& id) {
    const auto at = config.find("node_id = " + toml_quoted(id.to_string()));
    if (at == std::string::npos) return "(not remembered)";
    const auto line = config.find("addresses = ", at);
    if (line == std::string::npos) return "(no addresses line)";
    return config.substr(line, config.find(']', line) + 1 - line);
}

// A member that links is remembered where it can be dialled: the host it advertises with the peer
// port its hello tells. One whose hello tells no peer port is remembered without an address, not
// at the port its connection happened to leave from.
TEST(ClusterIdentityE2e, AMemberIsRememberedAtItsPeerPortNeverAtItsConnectionsPort) {
    TestCluster::Options o;
    o.nodes = 1;
    o.token = kTestToken;
    o.cluster_token = kTestClusterToken;
    TestCluster cluster(o);
    ASSERT_TRUE(cluster.start_all());
    const int peer_port = cluster.node(0).peer_port;

    const Uuid quiet = Uuid::new_v4();
    auto without_port = fake_peer(peer_port, kTestClusterToken, quiet);
    KeepAlive without_port_talks(*without_port);
    const Uuid told = Uuid::new_v4();
    const int told_port = free_loopback_port();
    WsTestClient with_port(peer_port, Scripted{"/peer"});
    wire::peer_message::PeerHello hello;
    hello.node_id = told;
    hello.cluster_token = kTestClusterToken;
    hello.metadata.advertise_address = "127.0.0.1:9178";
    hello.metadata.peer_port = static_cast<std::uint16_t>(told_port);
    send_peer(with_port, wire::PeerMessage(hello));
    const auto ack = read_peer<wire::peer_message::PeerHelloAck>(with_port, 30s);
    ASSERT_TRUE(ack);
    ASSERT_TRUE(ack->success) << ack->message.value_or("");
    KeepAlive with_port_talks(with_port);
    ASSERT_TRUE(cluster.wait_peers(0, 2));

    ASSERT_TRUE(ask_node<wire::server_message::ClusterStatus>(
        cluster, 0, wire::ClientMessage(wire::ClientMessage::Kind::ClusterStatus), 30s));
    const auto config = [&] { return read_file(cluster.process(0).config_path()); };
    ASSERT_TRUE(wait_until(
        [&] {
            return config().find(told.to_string()) != std::string::npos &&
                   config().find(quiet.to_string()) != std::string::npos;
        },
        30s))
        << config();
    EXPECT_EQ(remembered_addresses(config(), told), "addresses = [\"127.0.0.1:" + std::to_string(told_port) + "\"]");
    EXPECT_EQ(remembered_addresses(config(), quiet), "addresses = []");
}

}  // namespace
}  // namespace velk::test
