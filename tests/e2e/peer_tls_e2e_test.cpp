// Daemons with a certificate speak TLS on their peer port too: two of them whose certificates
// verify form a cluster over wss and replicate a project, while a member whose certificate no
// trusted root vouches for is never handed the cluster token; nor is another account of the host
// that listens on a member's peer port while the member is down, in a plain cluster or a TLS one.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <sstream>

#include "support/daemon_fixture.hpp"
#include "support/held_process.hpp"
#include "support/local_account.hpp"
#include "support/peer_port_stand_in.hpp"
#include "support/taken_port.hpp"
#include "support/test_support.hpp"
#include "support/tls_cert.hpp"
#include "support/tls_ws_client.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "util/http.hpp"
#include "util/uuid.hpp"
#include "wire/json/reader.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Node {
    std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
    Uuid id = Uuid::new_v4();
    int peer_port = free_loopback_port();
    std::unique_ptr<VelkdProcess> process;
};

// Starts `n` dialling `peers`, with `cert` (or none: a plain peer port), trusting `roots`;
// `cluster` adds keys of its [cluster] table.
void start_node(Node& n, const SelfSignedCert* cert, const std::vector<int>& peers, const fs::path& roots,
                const std::string& cluster = "") {
    std::string list;
    for (int p : peers) list += std::string(list.empty() ? "" : ", ") + toml_quoted("127.0.0.1:" + std::to_string(p));
    VelkdProcess::Options options;
    options.binary = VELKD_TESTING_BINARY;  // trusts the test's root
    options.env["VELKD_TEST_TRUST_ROOTS"] = roots.string();
    options.extra_config = "token = " + toml_quoted(kTestToken) + "\n";
    if (cert) {
        options.tls_cert_pem = cert->cert_pem;
        options.tls_key_pem = cert->key_pem;
    }
    // It is reached on loopback, where it listens, whatever other address the machine has.
    const std::string own = toml_quoted("127.0.0.1:" + std::to_string(n.peer_port));
    options.extra_config += "[cluster]\nnode_id = " + toml_quoted(n.id.to_string()) +
                            "\npeer_port = " + std::to_string(n.peer_port) +
                            "\ncluster_token = " + toml_quoted(kTestClusterToken) + "\npeers = [" + list +
                            "]\nadvertise_addresses = [" + own + "]\n" + cluster;
    n.process = start_healthy(n.dir->path(), options);
}

// The member's count of connected peers from its /metrics, over https when it serves TLS; -1
// when it does not answer.
int connected_peers(const http::Client& client, const Node& n, bool tls = true) {
    try {
        auto reply = client.get(
            std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(n.process->port()) + "/metrics",
            {{"Authorization", "Bearer " + kTestToken}});
        std::istringstream in(reply.body);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("velk_cluster_peers_connected ", 0) == 0) return std::stoi(line.substr(29));
    } catch (const std::exception&) {
    }
    return -1;
}

bool logged(const VelkdProcess& p, const std::string& line) {
    return wait_until([&] { return p.stderr_text().find(line) != std::string::npos; }, 60s);
}

TEST(PeerTlsE2e, VerifiedMembersReplicateOverWssAndAnUnverifiableOneIsRefused) {
    const SelfSignedCert trusted = make_self_signed_cert();
    const SelfSignedCert stranger = make_self_signed_cert();  // the same names, but no root vouches for it
    TempDir shared;
    write_file(shared.path() / "roots.pem", trusted.cert_pem);

    std::array<Node, 3> nodes;  // a and b hold the trusted certificate, c the stranger's
    auto start = [&](Node& n, const SelfSignedCert& cert, const std::vector<int>& peers) {
        start_node(n, &cert, peers, shared.path() / "roots.pem");
    };
    Node& a = nodes[0];
    Node& b = nodes[1];
    Node& c = nodes[2];
    // c dials nobody: the only way in for it would be a's dial, which must refuse it.
    start(c, stranger, {});
    start(b, trusted, {a.peer_port});
    start(a, trusted, {b.peer_port, c.peer_port});

    auto https =
        http::build_http_client().timeout(10s).add_root_pem(trusted.cert_pem).add_root_pem(stranger.cert_pem).build();
    auto peers_connected = [&](const Node& n) { return connected_peers(https, n); };
    ASSERT_TRUE(wait_until([&] { return peers_connected(a) == 1 && peers_connected(b) == 1; }, 90s))
        << a.process->stderr_text() << "\n---\n"
        << b.process->stderr_text();
    for (auto* n : {&a, &b})
        EXPECT_NE(n->process->stderr_text().find("cluster peer server started"), std::string::npos);
    EXPECT_NE(a.process->stderr_text().find("tls=true"), std::string::npos) << a.process->stderr_text();

    // A project made on a reaches b over the TLS link.
    const std::string name = "tls-replicated-project";
    {
        TlsWsClient client(a.process->port(), trusted.cert_pem, kTestToken);
        wire::client_message::CreateProject create;
        create.name = name;
        create.working_dir = a.dir->path().string();
        client.send(create);
        auto created = client.next<wire::server_message::ProjectCreated>();
        ASSERT_TRUE(created);
        EXPECT_EQ(created->project.name, name);
    }
    EXPECT_TRUE(wait_until(
        [&] {
            TlsWsClient client(b.process->port(), trusted.cert_pem, kTestToken);
            client.send(wire::ClientMessage(wire::ClientMessage::Kind::ListProjects));
            auto reply = client.next<wire::server_message::ProjectList>();
            return reply && std::any_of(reply->projects.begin(), reply->projects.end(),
                                        [&](const wire::Project& p) { return p.name == name; });
        },
        60s))
        << b.process->stderr_text();

    // a refuses c's certificate before any hello, says so, and c never joins.
    const std::string c_addr = "127.0.0.1:" + std::to_string(c.peer_port);
    ASSERT_TRUE(wait_until(
        [&] {
            return a.process->stderr_text().find("refusing peer: its TLS certificate cannot be verified addr=" +
                                                 c_addr) != std::string::npos;
        },
        60s))
        << a.process->stderr_text();
    EXPECT_EQ(peers_connected(c), 0);
    EXPECT_EQ(peers_connected(a), 1);
    const std::string c_log = c.process->stderr_text();
    EXPECT_EQ(c_log.find("connected to peer"), std::string::npos) << c_log;
    for (auto* n : {&a, &b, &c}) EXPECT_EQ(n->process->stderr_text().find(kTestClusterToken), std::string::npos);
}

// A member that once answered over TLS is never dialled plain again, not even by a restarted
// node: a port that closes on the TLS hello there (as a plain peer port would) gets no token.
TEST(PeerTlsE2e, AnAddressThatSpokeTlsIsNeverDialledPlainAfterARestart) {
    const SelfSignedCert cert = make_self_signed_cert();
    TempDir shared;
    write_file(shared.path() / "roots.pem", cert.cert_pem);
    Node a, b;
    start_node(b, &cert, {}, shared.path() / "roots.pem");
    start_node(a, &cert, {b.peer_port}, shared.path() / "roots.pem");
    const std::string b_addr = "127.0.0.1:" + std::to_string(b.peer_port);
    ASSERT_TRUE(logged(*a.process, "connected to peer")) << a.process->stderr_text();
    EXPECT_TRUE(logged(*a.process, "peer address speaks TLS: never dialled plain addr=" + b_addr))
        << a.process->stderr_text();
    ASSERT_TRUE(a.process->stop());
    ASSERT_TRUE(b.process->stop());

    PeerPortStandIn stand_in(b.peer_port, "");
    a.process = restart_healthy(*a.process);
    ASSERT_TRUE(logged(*a.process, "peer connect failed: connecting to peer at ")) << a.process->stderr_text();
    EXPECT_GE(stand_in.tls_hellos(), 1);
    EXPECT_EQ(stand_in.plain_requests(), 0) << "the token went to " << b_addr << " in the clear";
    EXPECT_NE(a.process->stderr_text().find("connecting to peer at wss://" + b_addr + "/peer: no TLS on the peer port"),
              std::string::npos)
        << a.process->stderr_text();
}

// A member with a certificate says so in its hello: the node it dials knows its peer port speaks
// TLS before ever dialling it. (A member with a certificate dials a plain peer port only when its
// operator chose plain peer links.)
TEST(PeerTlsE2e, AMemberThatSaysItSpeaksTlsIsKnownToBeforeItIsDialled) {
    const SelfSignedCert cert = make_self_signed_cert();
    TempDir shared;
    write_file(shared.path() / "roots.pem", cert.cert_pem);
    Node a, b;
    start_node(a, nullptr, {}, shared.path() / "roots.pem");
    start_node(b, &cert, {a.peer_port}, shared.path() / "roots.pem", "plain_peer_links = true\n");
    EXPECT_TRUE(logged(*a.process,
                       "peer address speaks TLS: never dialled plain addr=127.0.0.1:" + std::to_string(b.peer_port)))
        << a.process->stderr_text();
}

// A handshake that fails with a TLS alert failed at a TLS server: never a reason to dial plain,
// even for an address this node has never reached.
TEST(PeerTlsE2e, AHandshakeAnsweredWithATlsAlertIsNeverRetriedPlain) {
    TempDir shared;
    write_file(shared.path() / "roots.pem", make_self_signed_cert().cert_pem);
    Node a;
    const int port = free_loopback_port();
    const std::string handshake_failure_alert("\x15\x03\x03\x00\x02\x02\x28", 7);
    PeerPortStandIn stand_in(port, handshake_failure_alert);
    start_node(a, nullptr, {port}, shared.path() / "roots.pem");
    ASSERT_TRUE(logged(*a.process, "peer connect failed: connecting to peer at ")) << a.process->stderr_text();
    EXPECT_GE(stand_in.tls_hellos(), 1);
    EXPECT_EQ(stand_in.plain_requests(), 0);
    EXPECT_NE(a.process->stderr_text().find("connecting to peer at wss://127.0.0.1:" + std::to_string(port) +
                                            "/peer: TLS handshake failed"),
              std::string::npos)
        << a.process->stderr_text();
}

// A node that serves a certificate speaks TLS to its peers: a peer port that closes on its TLS
// hello (as a plain one does, or something that cut it) is a failed dial, never dialled plain,
// unless its operator chose plain peer links.
TEST(PeerTlsE2e, ANodeWithACertificateDialsPlainOnlyWhenPlainLinksAreChosen) {
    const SelfSignedCert cert = make_self_signed_cert();
    TempDir shared;
    write_file(shared.path() / "roots.pem", cert.cert_pem);
    const int tls_only_port = free_loopback_port(), plain_chosen_port = free_loopback_port();
    PeerPortStandIn tls_only(tls_only_port, ""), plain_chosen(plain_chosen_port, "");
    Node a, b;
    start_node(a, &cert, {tls_only_port}, shared.path() / "roots.pem");
    start_node(b, &cert, {plain_chosen_port}, shared.path() / "roots.pem", "plain_peer_links = true\n");
    const std::string addr = "127.0.0.1:" + std::to_string(tls_only_port);
    EXPECT_TRUE(logged(*a.process,
                       "no TLS on the peer port - this node's peer links are TLS only, not dialling it "
                       "plain addr=" +
                           addr))
        << a.process->stderr_text();
    EXPECT_TRUE(wait_until([&] { return plain_chosen.plain_requests() >= 1; }, 60s)) << b.process->stderr_text();
    EXPECT_GE(tls_only.tls_hellos(), 1);
    EXPECT_EQ(tls_only.plain_requests(), 0) << "the token went to " << addr << " in the clear";
}

// Two members on loopback, both run by the daemon's own account (whether the cluster speaks TLS is
// the parameter). While one is down another account listens on its peer port, cuts the TLS hello
// the other member dials it with and answers the plain upgrade after it as a member would: it is
// never handed the token, and the member back on its port is linked again.
class TakenMemberPortE2e : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        std::string why;
        account_ = LocalAccount::create("mp", why);
        if (!account_) GTEST_SKIP() << why;
        write_file(shared_.path() / "roots.pem", cert_.cert_pem);
    }
    void TearDown() override {
        if (HasFailure())
            for (auto* n : {&a_, &b_})
                if (n->process) n->process->print_stderr_tail(kFailureStderrTail);
        for (auto* n : {&a_, &b_}) n->process.reset();
        account_.reset();
    }
    bool tls() const { return GetParam(); }
    void start(Node& n, const Node& peer) {
        start_node(n, tls() ? &cert_ : nullptr, {peer.peer_port}, shared_.path() / "roots.pem");
    }
    bool linked() const {
        auto client = http::build_http_client().timeout(10s).add_root_pem(cert_.cert_pem).build();
        return wait_until(
            [&] { return connected_peers(client, a_, tls()) == 1 && connected_peers(client, b_, tls()) == 1; }, 90s);
    }

    std::unique_ptr<LocalAccount> account_;
    const SelfSignedCert cert_ = make_self_signed_cert();
    TempDir shared_;
    Node a_, b_;
};

TEST_P(TakenMemberPortE2e, AnotherAccountOnADownMembersPortIsNeverHandedTheToken) {
    start(b_, a_);
    start(a_, b_);
    ASSERT_TRUE(linked());
    const std::string b_addr = "127.0.0.1:" + std::to_string(b_.peer_port);

    ASSERT_EQ(b_.process->stop(), 0);
    {
        // Two dials: one that is cut and then tried plain makes two connections. The first dial
        // after the loss may come before the account listens, and the next waits 10 s, then 20 s.
        TakenPort taken(*account_, b_.peer_port, tls() ? 2 : 4, 90s);
        ASSERT_TRUE(taken.listening()) << "the account could not listen on port " << b_.peer_port;
        const auto heard = taken.heard();
        EXPECT_GE(heard.tls_hellos + heard.upgrades, 1) << "a never dialled the taken port";
        EXPECT_EQ(heard.first_frames.find(kTestClusterToken), std::string::npos)
            << "the account was handed the cluster token: " << heard.first_frames;
        EXPECT_EQ(heard.first_frames.find("peer_hello"), std::string::npos) << heard.first_frames;
        const std::string log = a_.process->stderr_text();
        if (tls()) {
            EXPECT_EQ(heard.upgrades, 0) << "a member that speaks TLS was dialled plain";
            EXPECT_NE(log.find("peer speaks TLS but its handshake was cut - not dialling it plain addr=" + b_addr),
                      std::string::npos)
                << log;
        } else {
            EXPECT_NE(log.find("refusing peer: its port is another account's addr=" + b_addr), std::string::npos)
                << log;
            EXPECT_NE(log.find("it is listened on by account '" + account_->name() + "'"), std::string::npos) << log;
        }
    }

    b_.process = restart_healthy(*b_.process);
    EXPECT_TRUE(linked());
}

// A restart of either member hands its peer listener to the daemon that replaces it: another
// account trying all the while never gets the port, and the members are linked again.
TEST_P(TakenMemberPortE2e, ARestartedMemberKeepsItsPortAndIsLinkedAgain) {
    start(b_, a_);
    start(a_, b_);
    ASSERT_TRUE(linked());
    std::array<HeldProcess, 2> replacements;
    int restarted = 0;
    for (Node* n : {&b_, &a_}) {
        SCOPED_TRACE(n == &a_ ? "a" : "b");
        PortGrab grab(*account_, n->peer_port);
        const pid_t old_pid = n->process->pid();
        if (tls()) {
            TlsWsClient client(n->process->port(), cert_.cert_pem, kTestToken);
            client.send(wire::client_message::RelayDaemonRestart{n->id.to_string()});
            auto ack = client.next<wire::server_message::DaemonRestartAck>();
            ASSERT_TRUE(ack && ack->ok);
        } else {
            TypedClient client(n->process->port(), kTestToken);
            client.send(wire::client_message::RelayDaemonRestart{n->id.to_string()});
            auto ack = client.next<wire::server_message::DaemonRestartAck>();
            ASSERT_TRUE(ack && ack->ok);
        }
        ASSERT_EQ(n->process->wait_exit(), 0);
        auto client = http::build_http_client().timeout(10s).add_root_pem(cert_.cert_pem).build();
        ASSERT_TRUE(await_replacement(*n->process, old_pid, replacements[restarted++],
                                      [&] { return connected_peers(client, *n, tls()) >= 0; }));
        EXPECT_TRUE(linked());
        EXPECT_FALSE(grab.stop()) << "port " << n->peer_port << " was free while the member restarted";
        const std::string log = read_file(n->process->data_dir() / "velkd.log");
        EXPECT_NE(log.find("peer listener handed over by the daemon this one replaces"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Clusters, TakenMemberPortE2e, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

}  // namespace
}  // namespace velk::test
