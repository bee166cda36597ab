// A daemon whose tunnel endpoint can be reached directly, here on loopback: clients and peers
// that dial its endpoint id learn its address from velk-relay and talk to it straight, and the
// relay carries none of their traffic.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "support/daemon_fixture.hpp"
#include "support/relay_process.hpp"
#include "support/test_support.hpp"
#include "support/tunnel_test_client.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "tunnel/tunnel_key.hpp"
#include "util/random.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace sm = wire::server_message;
using namespace std::chrono_literals;

TEST(TunnelDirectE2e, ClientsAndPeersBypassTheRelayWhenTheEndpointAnswersDirectly) {
    TempDir dir;
    auto relay_run = start_relay(dir.path() / "relay");
    ASSERT_FALSE(HasFailure());
    auto& relay = *relay_run.process;
    const std::string relay_url = relay_run.url;

    tunnel::TunnelSecretKey key;
    fill_random(key);
    const auto endpoint_id = tunnel::endpoint_id_text(tunnel::endpoint_id_of(key));
    const auto node_id = Uuid::new_v4().to_string();
    VelkdProcess::Options o;
    o.extra_config = tunnel_config(key, node_id, relay_url);
    const auto daemon = start_with_endpoint(dir.path() / "daemon", o);

    // A client: authenticated by the same key check, then a shell's output both ways.
    TunnelTestClient client(relay_url, endpoint_id);
    EXPECT_TRUE(client.direct());
    auto auth = client.auth(kTestToken);
    ASSERT_TRUE(auth);
    EXPECT_TRUE(auth->success) << wire::serialize_server_message(*auth);
    EXPECT_TRUE(shell_echoes_through(client, (dir.path() / "daemon").string()));

    // A peer with no tunnel of its own dials the daemon by endpoint id for its peer link.
    VelkdProcess::Options po;
    po.extra_config =
        "token = " + toml_quoted(kTestToken) + "\n[cluster]\nnode_id = " + toml_quoted(Uuid::new_v4().to_string()) +
        "\ncluster_token = " + toml_quoted(kTestClusterToken) + "\npeers = [" + toml_quoted("tunnel:" + endpoint_id) +
        "]\n[tunnel]\nenabled = false\nrelay_url = " + toml_quoted(relay_url) + "\n";
    const auto peer = start_healthy(dir.path() / "peer", po);
    TypedClient c(peer->port(), kTestToken);
    EXPECT_TRUE(wait_until(
        [&] {
            c.send(wire::ClientMessage(wire::ClientMessage::Kind::ClusterStatus));
            auto status = c.next<sm::ClusterStatus>({}, 10s);
            return status && std::any_of(status->cluster.peers.begin(), status->cluster.peers.end(),
                                         [&](const wire::NodeInfo& p) { return p.id.to_string() == node_id; });
        },
        60s))
        << peer->stderr_text();
    EXPECT_NE(daemon->stderr_text().find("tunnel peer connected"), std::string::npos);

    // Both asked the relay where the daemon is; neither had their packets relayed.
    const auto log = relay.stdout_text();
    EXPECT_NE(log.find("located " + endpoint_id), std::string::npos) << log;
    EXPECT_EQ(log.find(" to " + endpoint_id), std::string::npos) << log;
}

// A peer configured with a relay of its own that cannot be reached learns, from the daemon it
// first meets directly, which relay that daemon's endpoint sits behind, and its tunnel link is
// dialled through that relay.
TEST(TunnelDirectE2e, APeerDialsATunnelEndpointThroughTheRelayItsOwnerAnnounced) {
    TempDir dir;
    auto relay = start_relay(dir.path() / "relay");
    ASSERT_FALSE(HasFailure());
    tunnel::TunnelSecretKey key;
    fill_random(key);
    const auto endpoint_id = tunnel::endpoint_id_text(tunnel::endpoint_id_of(key));
    const int daemon_peer_port = free_loopback_port();
    VelkdProcess::Options o;
    o.extra_config = tunnel_config(key, Uuid::new_v4().to_string(), relay.url);
    o.extra_config.insert(o.extra_config.find("[cluster]\n") + 10,
                          "peer_port = " + std::to_string(daemon_peer_port) + "\n");
    const auto daemon = start_with_endpoint(dir.path() / "daemon", o);

    VelkdProcess::Options po;
    po.extra_config =
        "token = " + toml_quoted(kTestToken) + "\n[cluster]\nnode_id = " + toml_quoted(Uuid::new_v4().to_string()) +
        "\ncluster_token = " + toml_quoted(kTestClusterToken) + "\npeers = [" +
        toml_quoted("127.0.0.1:" + std::to_string(daemon_peer_port)) + "]\n[tunnel]\nenabled = false\nrelay_url = " +
        toml_quoted("https://127.0.0.1:" + std::to_string(free_loopback_port())) + "\n";
    const auto peer = start_healthy(dir.path() / "peer", po);
    EXPECT_TRUE(
        wait_until([&] { return daemon->stderr_text().find("tunnel peer connected") != std::string::npos; }, 90s))
        << peer->stderr_text();
    const auto log = relay.process->stdout_text();
    EXPECT_NE(log.find("located " + endpoint_id), std::string::npos) << log;
}

}  // namespace
}  // namespace velk::test
