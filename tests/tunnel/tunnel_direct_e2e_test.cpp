// A daemon whose tunnel endpoint can be reached directly, here on loopback: clients and peers
// that dial its endpoint id learn its address from velk-relay and talk to it straight, and the
// relay carries none of their traffic.
#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "support/tunnel_test_client.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "tunnel/tunnel_key.hpp"
#include "util/random.hpp"
#include "util/uuid.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;

TEST(TunnelDirectE2e, ClientsAndPeersBypassTheRelayWhenTheEndpointAnswersDirectly) {
    TempDir dir;
    VelkdProcess::Options ro;
    ro.binary = VELK_RELAY_BINARY;
    ro.args = {"--listen", "127.0.0.1:0"};
    ro.write_config = false;
    std::filesystem::create_directories(dir.path() / "relay");
    VelkdProcess relay(dir.path() / "relay", ro);
    relay.start();
    std::string relay_port;
    ASSERT_TRUE(wait_until(
        [&] {
            const auto out = relay.stdout_text();
            const auto at = out.find("listening on port ");
            if (at == std::string::npos || out.find('\n', at) == std::string::npos) return false;
            relay_port = out.substr(at + 18, out.find('\n', at) - at - 18);
            return true;
        },
        30s))
        << relay.stderr_text();
    const std::string relay_url = "https://127.0.0.1:" + relay_port;

    tunnel::TunnelSecretKey key;
    fill_random(key);
    const auto endpoint_id = tunnel::endpoint_id_text(tunnel::endpoint_id_of(key));
    const auto node_id = Uuid::new_v4().to_string();
    VelkdProcess::Options o;
    o.extra_config = "token = " + toml_quoted(kTestToken) + "\n[cluster]\nnode_id = " + toml_quoted(node_id) +
                     "\ncluster_token = " + toml_quoted(kTestClusterToken) + "\n[tunnel]\nenabled = true\nsecret_key = " +
                     toml_quoted(tunnel::encode_tunnel_secret_key(key)) + "\nrelay_url = " + toml_quoted(relay_url) + "\n";
    VelkdProcess daemon(dir.path() / "daemon", o);
    daemon.start();
    ASSERT_TRUE(daemon.wait_healthy()) << daemon.stderr_text();
    ASSERT_TRUE(wait_until([&] { return daemon.stderr_text().find("Velk Tunnel endpoint bound") != std::string::npos; }, 60s))
        << daemon.stderr_text();

    // A client: authenticated by the same key check, then a shell's output both ways.
    TunnelTestClient client(relay_url, endpoint_id);
    EXPECT_TRUE(client.direct());
    auto auth = client.authenticate(kTestToken);
    ASSERT_TRUE(auth);
    EXPECT_EQ(json_field(*auth, "success"), "true") << *auth;
    EXPECT_TRUE(shell_echoes_through(client, (dir.path() / "daemon").string()));

    // A peer with no tunnel of its own dials the daemon by endpoint id for its peer link.
    VelkdProcess::Options po;
    po.extra_config = "token = " + toml_quoted(kTestToken) + "\n[cluster]\nnode_id = " + toml_quoted(Uuid::new_v4().to_string()) +
                      "\ncluster_token = " + toml_quoted(kTestClusterToken) + "\npeers = [" + toml_quoted("tunnel:" + endpoint_id) +
                      "]\n[tunnel]\nenabled = false\nrelay_url = " + toml_quoted(relay_url) + "\n";
    VelkdProcess peer(dir.path() / "peer", po);
    peer.start();
    ASSERT_TRUE(peer.wait_healthy()) << peer.stderr_text();
    WsTestClient c(peer.port(), kTestToken);
    EXPECT_TRUE(wait_until(
        [&] {
            c.send_text(R"({"type":"cluster_status"})");
            auto status = c.next_of_type("cluster_status", 10s);
            return status && status->find(node_id) != std::string::npos;
        },
        60s))
        << peer.stderr_text();
    EXPECT_NE(daemon.stderr_text().find("tunnel peer connected"), std::string::npos);

    // Both asked the relay where the daemon is; neither had their packets relayed.
    const auto log = relay.stdout_text();
    EXPECT_NE(log.find("located " + endpoint_id), std::string::npos) << log;
    EXPECT_EQ(log.find(" to " + endpoint_id), std::string::npos) << log;
}

}  // namespace
}  // namespace velk::test
