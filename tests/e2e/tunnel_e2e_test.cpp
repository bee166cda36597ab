// velk-relay and daemons in network namespaces the test makes: the clients on one side of the
// relay, a daemon on the other, and no way between the two sides but through the relay. Clients
// and peers reach that daemon through the relay by its endpoint id alone, after their direct
// attempt finds no way.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>

#include "support/daemon_fixture.hpp"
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

namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using namespace std::chrono_literals;

const std::string kRelayUrl = "https://10.232.0.1:8443";

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Three named namespaces: "outside" (10.232.0.2, the clients) and "inside" (10.232.1.2, the
// daemon) each joined by a veth pair to "relay" (10.232.0.1, also answering the inside on its
// 10.232.1.1 side), which forwards nothing: each side reaches the relay and only the relay.
// Removed with everything in them.
struct Namespaces {
    std::string outside, relay, inside;
    Namespaces() {
        // A namespace's devices go some time after it: tests of one process take names apart.
        static int made = 0;
        const auto id = std::to_string(::getpid()) + static_cast<char>('a' + made++ % 26);
        outside = "velkto" + id;
        relay = "velktr" + id;
        inside = "velkti" + id;
        const std::string vo = "vto" + id, vro = "vtro" + id, vi = "vti" + id, vri = "vtri" + id;
        for (const auto& ns : {outside, relay, inside}) run("ip netns add " + ns);
        run("ip link add " + vo + " type veth peer name " + vro);
        run("ip link add " + vi + " type veth peer name " + vri);
        run("ip link set " + vo + " netns " + outside);
        run("ip link set " + vro + " netns " + relay);
        run("ip link set " + vi + " netns " + inside);
        run("ip link set " + vri + " netns " + relay);
        run("ip -n " + outside + " addr add 10.232.0.2/24 dev " + vo);
        run("ip -n " + relay + " addr add 10.232.0.1/24 dev " + vro);
        run("ip -n " + relay + " addr add 10.232.1.1/24 dev " + vri);
        run("ip -n " + inside + " addr add 10.232.1.2/24 dev " + vi);
        run("ip netns exec " + relay + " sysctl -qw net.ipv4.ip_forward=0");
        for (const auto& [ns, dev] :
             {std::pair{outside, vo}, std::pair{relay, vro}, std::pair{relay, vri}, std::pair{inside, vi}}) {
            run("ip -n " + ns + " link set lo up");
            run("ip -n " + ns + " link set " + dev + " up");
        }
        // Both sides know the relay by one address, as they would a relay on the internet.
        run("ip -n " + inside + " route add 10.232.0.1/32 dev " + vi);
    }
    ~Namespaces() {
        for (const auto& ns : {outside, relay, inside}) std::system(("ip netns del " + ns + " 2>/dev/null").c_str());
    }
    static void enter(const std::string& ns) {
        int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0) << std::strerror(errno);
        ::close(fd);
    }
};

struct TunnelIdentity {
    std::string secret_key;
    std::string endpoint_id;
    TunnelIdentity() {
        tunnel::TunnelSecretKey key;
        fill_random(key);
        secret_key = tunnel::encode_tunnel_secret_key(key);
        endpoint_id = tunnel::endpoint_id_text(tunnel::endpoint_id_of(key));
    }
};

class TunnelE2e : public ::testing::Test {
protected:
    void SetUp() override {
        Namespaces::enter(net.relay);
        VelkdProcess::Options o;
        o.binary = VELK_RELAY_BINARY;
        o.args = {"--listen", "10.232.0.1:8443"};
        o.write_config = false;
        relay = std::make_unique<VelkdProcess>(dir.path() / "relay", o);
        fs::create_directories(dir.path() / "relay");
        relay->start();
        ASSERT_TRUE(wait_until([&] { return relay->stdout_text().find("listening") != std::string::npos; }, 30s))
            << relay->stderr_text();
        Namespaces::enter(net.outside);
    }

    // Whether the relay forwards for some dialler to `endpoint_id`.
    bool relaying_to(const std::string& endpoint_id) {
        return wait_until([&] { return relay->stdout_text().find(" to " + endpoint_id) != std::string::npos; }, 30s);
    }

    // A daemon inside, with the tunnel on and, when `node_id` is given, a cluster member.
    // `cluster` is added to its cluster section.
    std::unique_ptr<VelkdProcess> start_inside(const std::string& name, const TunnelIdentity& identity,
                                               const std::string& node_id = "", const std::string& cluster = "") {
        Namespaces::enter(net.inside);
        VelkdProcess::Options o;
        o.extra_config = "token = " + toml_quoted(kTestToken) + "\n";
        if (!node_id.empty())
            o.extra_config += "[cluster]\nnode_id = " + toml_quoted(node_id) +
                              "\ncluster_token = " + toml_quoted(kTestClusterToken) + "\n" + cluster;
        o.extra_config += "[tunnel]\nenabled = true\nsecret_key = " + toml_quoted(identity.secret_key) +
                          "\nrelay_url = " + toml_quoted(kRelayUrl) + "\n";
        std::unique_ptr<VelkdProcess> p;
        EXPECT_NO_THROW(p = start_healthy(dir.path() / name, o));
        Namespaces::enter(net.outside);
        if (!p) return p;
        EXPECT_TRUE(
            wait_until([&] { return p->stderr_text().find("Velk Tunnel endpoint bound") != std::string::npos; }, 60s))
            << p->stderr_text();
        return p;
    }

    void TearDown() override {
        if (!HasFailure()) return;
        for (auto* p : {relay.get(), inside.get(), outside_node.get(), second_inside.get()})
            if (p) std::fprintf(stderr, "--- stderr ---\n%s\n", p->stderr_text().c_str());
        if (relay) std::fprintf(stderr, "--- relay ---\n%s\n", relay->stdout_text().c_str());
    }

    Namespaces net;
    TempDir dir;
    std::unique_ptr<VelkdProcess> relay, inside, outside_node, second_inside;
};

TEST_F(TunnelE2e, ClientReachesADaemonWithoutAReachablePortByItsEndpointId) {
    TunnelIdentity identity;
    inside = start_inside("inside", identity);
    ASSERT_FALSE(HasFailure());
    EXPECT_THROW(http_get(inside->port(), "/health"), std::exception) << "the client port must be out of reach";
    EXPECT_NE(inside->stderr_text().find(identity.endpoint_id), std::string::npos);

    tunnel::TunnelSecretKey client_key;
    fill_random(client_key);
    TunnelTestClient client(kRelayUrl, identity.endpoint_id, "velk/tunnel/1", client_key);
    auto auth = client.auth(kTestToken);
    ASSERT_TRUE(auth);
    EXPECT_TRUE(auth->success) << wire::serialize_server_message(*auth);
    EXPECT_NE(inside->stderr_text().find("tunnel client connected"), std::string::npos);
    EXPECT_FALSE(client.direct()) << "the two sides have no way to each other but the relay";
    EXPECT_TRUE(relaying_to(identity.endpoint_id)) << relay->stdout_text();

    // Open a terminal session, type into it and see its output, all through the relay.
    EXPECT_TRUE(shell_echoes_through(client, (dir.path() / "inside").string()));

    // Before authentication a client may not send large messages.
    TunnelTestClient flooder(kRelayUrl, identity.endpoint_id);
    cm::Auth large;
    large.token = std::string(200 * 1024, 'x');
    flooder.send(large);
    EXPECT_TRUE(flooder.wait_ended(30s));

    // An endpoint id that nobody registered reaches nobody.
    TunnelIdentity nobody;
    try {
        TunnelTestClient lost(kRelayUrl, nobody.endpoint_id);
        ADD_FAILURE() << "a dial to an unknown endpoint id connected";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("unknown endpoint"), std::string::npos) << e.what();
    }
    EXPECT_EQ(inside->stderr_text().find(identity.secret_key), std::string::npos)
        << "the secret key must never be logged";

    // A wrong token is refused through the tunnel as on the client port.
    TunnelTestClient stranger(kRelayUrl, identity.endpoint_id);
    auto refused = stranger.auth("not-the-token");
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->success);

    // One tunnel client guesses: its failures lock out it alone, however often it comes back. A client not seen before, with the right token, is served,
    // and so is the one that logged in before. The ten failures follow each other at once: they
    // must fall within the limiter's minute however slow the host is.
    tunnel::TunnelSecretKey guesser_key;
    fill_random(guesser_key);
    for (int attempt = 1; attempt <= 12; ++attempt) {
        TunnelTestClient guesser(kRelayUrl, identity.endpoint_id, "velk/tunnel/1", guesser_key);
        auto r = guesser.auth("guess-" + std::to_string(attempt));
        if (attempt <= 10) {
            ASSERT_TRUE(r) << attempt;
            EXPECT_FALSE(r->success) << attempt;
        } else {
            EXPECT_FALSE(r) << attempt << ": a client that failed ten times is turned away unanswered";
        }
    }
    EXPECT_TRUE(wait_until([&] { return inside->stderr_text().find("auth rate-limited") != std::string::npos; }, 10s));
    TunnelTestClient blocked(kRelayUrl, identity.endpoint_id, "velk/tunnel/1", guesser_key);
    EXPECT_FALSE(blocked.auth(kTestToken)) << "the guesser is locked out, the right token notwithstanding";
    TunnelTestClient latecomer(kRelayUrl, identity.endpoint_id);
    auto served = latecomer.auth(kTestToken);
    ASSERT_TRUE(served) << "a tunnel client not seen before was locked out by another's guesses";
    EXPECT_TRUE(served->success) << wire::serialize_server_message(*served);
    TunnelTestClient returning(kRelayUrl, identity.endpoint_id, "velk/tunnel/1", client_key);
    auto again = returning.auth(kTestToken);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->success) << wire::serialize_server_message(*again);
    EXPECT_TRUE(stranger.wait_ended(30s));
}

TEST_F(TunnelE2e, PeerLinkRunsThroughTheTunnel) {
    TunnelIdentity identity;
    const auto inside_id = Uuid::new_v4().to_string();
    inside = start_inside("inside", identity, inside_id);
    ASSERT_FALSE(HasFailure());

    // Outside, with no tunnel of its own: it dials the inside daemon by endpoint id.
    VelkdProcess::Options o;
    o.extra_config = "token = " + toml_quoted(kTestToken) +
                     "\n[cluster]\nnode_id = " + toml_quoted(Uuid::new_v4().to_string()) +
                     "\ncluster_token = " + toml_quoted(kTestClusterToken) + "\npeers = [" +
                     toml_quoted("tunnel:" + identity.endpoint_id) +
                     "]\n[tunnel]\nenabled = false\nrelay_url = " + toml_quoted(kRelayUrl) + "\n";
    ASSERT_NO_THROW(outside_node = start_healthy(dir.path() / "outside", o));

    TypedClient c(outside_node->port(), kTestToken);
    // The inside daemon as the outside one lists it.
    std::optional<wire::NodeInfo> listed;
    std::string seen;
    const bool joined = wait_until(
        [&] {
            c.send(wire::ClientMessage(wire::ClientMessage::Kind::ClusterStatus));
            auto status = c.next<sm::ClusterStatus>({}, 10s);
            if (!status) return false;
            seen = wire::serialize_server_message(*status);
            for (const auto& peer : status->cluster.peers)
                if (peer.id.to_string() == inside_id) listed = peer;
            return listed.has_value();
        },
        60s);
    ASSERT_TRUE(joined) << seen;
    // The hello carried the inside daemon's tunnel address, so the cluster view shows how to reach it.
    EXPECT_EQ(listed->tunnel_endpoint_id, identity.endpoint_id) << seen;
    EXPECT_EQ(listed->tunnel_relay_url, kRelayUrl) << seen;
    EXPECT_NE(outside_node->stderr_text().find("dial-only tunnel endpoint bound"), std::string::npos);
    EXPECT_NE(inside->stderr_text().find("tunnel peer connected"), std::string::npos);
    EXPECT_TRUE(relaying_to(identity.endpoint_id)) << relay->stdout_text();
}

// Two daemons that reach each other directly and both have a tunnel endpoint: the hello names
// the endpoint, the dialler dials it as well, and the tunnel link takes the direct link's place.
TEST_F(TunnelE2e, APeerLinkedDirectlyMovesToTheTunnelItsHelloNames) {
    TunnelIdentity a_identity, b_identity;
    inside = start_inside("b", b_identity, Uuid::new_v4().to_string(), "peer_port = 19402\n");
    second_inside =
        start_inside("a", a_identity, Uuid::new_v4().to_string(), "peer_port = 19401\npeers = [\"127.0.0.1:19402\"]\n");
    ASSERT_FALSE(HasFailure());
    // Whichever side upgrades first closes the direct link, which the other may see end before
    // its own upgrade: it then registers the tunnel link as a new one.
    auto on_tunnel = [](const VelkdProcess& p) {
        const std::regex link(
            R"((peer link upgraded to Velk Tunnel|connected to peer \((in|out)bound\)) peer=\S+ addr=tunnel:)");
        return wait_until([&] { return std::regex_search(p.stderr_text(), link); }, 60s);
    };
    EXPECT_TRUE(on_tunnel(*second_inside));
    EXPECT_TRUE(on_tunnel(*inside));
    EXPECT_NE(second_inside->stderr_text().find("connected to peer (outbound)"), std::string::npos);
}

}  // namespace
}  // namespace velk::test
