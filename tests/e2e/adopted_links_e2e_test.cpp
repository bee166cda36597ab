// Adoption between hosts: real velkd processes in two network namespaces joined by a veth pair,
// each namespace another host. The adopting node dials the adopted one's peer port over TLS with
// the certificate the operator confirmed, and nothing else gets the cluster token: not another
// account of the adopted host that listens on that port first and cuts the TLS hello, nor a
// daemon there that serves another certificate. TLS and plain clusters made by adoption link, and
// link again after a restart of either member.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <sstream>

#include "support/daemon_fixture.hpp"
#include "support/held_process.hpp"
#include "support/local_account.hpp"
#include "support/taken_port.hpp"
#include "support/test_support.hpp"
#include "support/tls_cert.hpp"
#include "support/tls_ws_client.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "support/veth_pair.hpp"
#include "util/http.hpp"
#include "wire/messages.hpp"

namespace velk::test::adopted_links {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using namespace std::chrono_literals;

// The peer port of a daemon that had no [cluster] table: the default one.
constexpr int kDefaultPeerPort = 9179;

struct Member {
    std::string name;
    std::string ns;
    std::string ip;
    std::optional<SelfSignedCert> cert;  // none: plain
    TempDir dir;
    std::unique_ptr<VelkdProcess> process;
    HeldProcess replacement;  // the serving process once a restart replaced the test's own
    int peer_port = kDefaultPeerPort;

    std::string peer_address() const { return ip + ":" + std::to_string(peer_port); }
    std::string secret() const { return "adopt-secret-" + name; }
};

class AdoptedLinksE2e : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!VethPair::possible(why)) GTEST_SKIP() << why;
        net_ = std::make_unique<VethPair>("10.233.0");
        a_.name = "a";
        a_.ns = net_->ns_a();
        a_.ip = net_->address_a();
        b_.name = "b";
        b_.ns = net_->ns_b();
        b_.ip = net_->address_b();
    }
    void TearDown() override {
        if (HasFailure())
            for (auto* m : {&a_, &b_, &other_}) {
                if (!m->process) continue;
                std::string log;
                try {
                    log = read_file(m->process->data_dir() / "velkd.log");
                } catch (const std::exception&) {
                }
                std::fprintf(stderr, "velkd %s log:\n%s\n", m->name.c_str(),
                             log.substr(log.size() > 30000 ? log.size() - 30000 : 0).c_str());
            }
        for (auto* m : {&a_, &b_, &other_}) {
            m->replacement.stop();
            if (m->process) {
                VethPair::enter(m->ns);
                m->process.reset();
            }
        }
    }

    // The certificate `m` serves on both its ports, for its own address and for loopback (where
    // the test asks it).
    static SelfSignedCert certificate_for(const Member& m) {
        return make_self_signed_cert("IP:" + m.ip + ",IP:127.0.0.1,DNS:localhost");
    }

    // Starts `m` in its namespace: listening on all its addresses, with an adoption secret; with
    // a [cluster] table and a peer port of its own (`peer_port`, a free one when 0) when
    // `clustered` (A), else standalone (B).
    void start(Member& m, bool clustered, int peer_port = 0) {
        VethPair::enter(m.ns);
        VelkdProcess::Options o;
        o.bind = "0.0.0.0";
        o.cluster_section = false;
        o.extra_config = "token = " + toml_quoted(kTestToken) + "\nuser_secret = " + toml_quoted(m.secret()) + "\n";
        if (clustered) {
            m.peer_port = peer_port ? peer_port : free_loopback_port();
            o.extra_config += "[cluster]\npeer_port = " + std::to_string(m.peer_port) +
                              "\ncluster_token = " + toml_quoted(kTestClusterToken) + "\n";
        }
        if (m.cert) {
            o.tls_cert_pem = m.cert->cert_pem;
            o.tls_key_pem = m.cert->key_pem;
        }
        m.process = start_healthy(m.dir.path(), o);
    }

    bool healthy(const Member& m) {
        VethPair::enter(m.ns);
        try {
            if (!m.cert) return http_get(m.process->port(), "/health").body == "ok";
            auto https = http::build_http_client().timeout(10s).add_root_pem(m.cert->cert_pem).build();
            return https.get("https://127.0.0.1:" + std::to_string(m.process->port()) + "/health").body == "ok";
        } catch (const std::exception&) {
            return false;
        }
    }

    // The reply of type T to `request` on a fresh client of `m`.
    template <typename T>
    std::optional<T> ask(const Member& m, const wire::ClientMessage& request) {
        VethPair::enter(m.ns);
        try {
            if (m.cert) {
                TlsWsClient client(m.process->port(), m.cert->cert_pem, kTestToken);
                client.send(request);
                return client.next<T>();
            }
            TypedClient client(m.process->port(), kTestToken);
            client.send(request);
            return client.next<T>({}, 120s);
        } catch (const std::exception& e) {
            ADD_FAILURE() << m.name << ": " << e.what();
            return std::nullopt;
        }
    }

    // How many peers `m` has links with.
    int connected(const Member& m) {
        const auto status = ask<sm::ClusterStatus>(m, wire::ClientMessage(wire::ClientMessage::Kind::ClusterStatus));
        if (!status) return -1;
        int n = 0;
        for (const auto& p : status->cluster.peers) n += p.connected ? 1 : 0;
        return n;
    }
    // Whether `m` comes to see its one peer linked.
    bool linked(const Member& m) {
        return wait_until([&] { return connected(m) == 1; }, 150s);
    }

    // A adopts B at its own address, as the operator does from A's client.
    sm::ClusterActionAck adopt(const std::function<void(cm::AdoptNode&)>& change = {}) {
        cm::AdoptNode m;
        m.remote_ip = b_.ip;
        m.remote_port = static_cast<std::uint16_t>(b_.process->port());
        m.auth_credential = b_.secret();
        m.our_advertise_address = a_.peer_address();
        if (b_.cert) m.tls_fingerprint = b_.cert->sha256_fingerprint;
        if (change) change(m);
        auto ack = ask<sm::ClusterActionAck>(a_, m);
        EXPECT_TRUE(ack) << "no answer to the adoption";
        return ack.value_or(sm::ClusterActionAck{});
    }

    // `m` restarted itself (the adoption's InitCluster): the process that serves now is held.
    void expect_restarted(Member& m) {
        VethPair::enter(m.ns);
        ASSERT_TRUE(await_replacement(
            *m.process, m.process->pid(), m.replacement, [&] { return healthy(m); }, 90s))
            << m.name << " did not come back";
    }
    // Stops whichever process serves `m` and starts it again on its installation.
    void restart(Member& m, const std::function<void(VelkdProcess::Options&)>& change = {}) {
        VethPair::enter(m.ns);
        if (m.replacement) {
            ASSERT_TRUE(m.replacement.stop(60s)) << m.name << " did not stop";
        } else if (m.process->running()) {
            ASSERT_TRUE(m.process->stop()) << m.name << " did not stop";
        }
        m.process = restart_healthy(*m.process, change);
    }
    std::string log_of(const Member& m) { return read_file(m.process->data_dir() / "velkd.log"); }
    bool logged(const Member& m, const std::string& line, std::chrono::seconds limit = 120s) {
        return wait_until([&] { return log_of(m).find(line) != std::string::npos; }, limit);
    }

    std::unique_ptr<VethPair> net_;
    Member a_, b_;
    Member other_;  // a daemon that is no member, where one was
};

// B is standalone, so nothing listens on its peer port, and another account of B's host listens
// there first. A adopts B over TLS with B's certificate fingerprint; B restarts and cannot take
// its port. A dials the account's listener, which cuts the TLS hello: A never goes on in plain
// WebSocket with its hello and the token, says why in a warning and in its answer to the adoption
// (which did not link), and links to B over TLS once B holds its port.
TEST_F(AdoptedLinksE2e, AnotherAccountOnTheAdoptedPortIsNeverHandedTheToken) {
    std::string why;
    auto account = LocalAccount::create("ap", why);
    if (!account) GTEST_SKIP() << why;
    a_.cert = certificate_for(a_);
    b_.cert = certificate_for(b_);
    start(a_, true);
    start(b_, false);

    VethPair::enter(b_.ns);
    // Two connections: a dial that is cut and then tried plain makes two, as do two TLS dials.
    TakenPort taken(*account, kDefaultPeerPort, 2, 150s);
    ASSERT_TRUE(taken.listening()) << "the account could not listen on port " << kDefaultPeerPort;

    const auto adopted = adopt();
    EXPECT_FALSE(adopted.ok) << adopted.message;
    EXPECT_NE(adopted.message.find("did not link"), std::string::npos) << adopted.message;
    EXPECT_NE(adopted.message.find("not dialling it plain"), std::string::npos) << adopted.message;
    const auto heard = taken.heard();
    EXPECT_GE(heard.tls_hellos, 1) << "A never dialled B's port over TLS";
    EXPECT_EQ(heard.upgrades, 0) << "A dialled the adopted member plain";
    EXPECT_EQ(heard.first_frames.find(kTestClusterToken), std::string::npos)
        << "the account was handed the cluster token: " << heard.first_frames;
    EXPECT_EQ(heard.first_frames.find("peer_hello"), std::string::npos) << heard.first_frames;
    EXPECT_TRUE(logged(a_, "not dialling it plain addr=" + b_.peer_address())) << log_of(a_);

    // B's own restart found its port taken and ended: started again, it serves, and A links.
    VethPair::enter(b_.ns);
    ASSERT_TRUE(b_.process->wait_exit(60s)) << "B did not restart";
    b_.process = restart_healthy(*b_.process);
    EXPECT_TRUE(linked(a_));
}

// A TLS cluster made by adopting B from a standalone A, trusting B's certificate by the
// fingerprint the operator confirmed (no authority vouches for it): both restart into the
// cluster and link, and link again after either restarts. Another daemon at B's address that
// serves another certificate is refused before any hello. (B itself back with another certificate
// links by its own dial: it trusts A's certificate as a member's.)
TEST_F(AdoptedLinksE2e, AnAdoptedTlsMemberLinksByItsConfirmedCertificateOnly) {
    a_.cert = certificate_for(a_);
    b_.cert = certificate_for(b_);
    start(a_, false);
    start(b_, false);
    const auto adopted = adopt();
    ASSERT_TRUE(adopted.ok) << adopted.message;
    EXPECT_EQ(adopted.message, "Remote node adopted and cluster initialized. Both daemons will restart.");
    ASSERT_NO_FATAL_FAILURE(expect_restarted(a_));
    ASSERT_NO_FATAL_FAILURE(expect_restarted(b_));
    ASSERT_TRUE(linked(a_));
    EXPECT_TRUE(linked(b_));

    for (Member* m : {&b_, &a_}) {
        SCOPED_TRACE("restarted " + m->name);
        ASSERT_NO_FATAL_FAILURE(restart(*m));
        EXPECT_TRUE(linked(*m));
    }

    // Another certificate for the same names at B's address: A refuses it, and nothing links.
    VethPair::enter(b_.ns);
    ASSERT_TRUE(b_.process->stop()) << "B did not stop";
    other_.name = "other";
    other_.ns = b_.ns;
    other_.ip = b_.ip;
    other_.cert = certificate_for(b_);
    start(other_, true, b_.peer_port);
    EXPECT_TRUE(
        logged(a_, "refusing peer: its TLS certificate is not the one it was adopted with addr=" + b_.peer_address()))
        << log_of(a_);
    EXPECT_EQ(connected(other_), 0);
    EXPECT_EQ(log_of(other_).find("peer connected"), std::string::npos) << log_of(other_);
}

// A plain B adopted over plain WebSocket, as the operator chose for a remote that is not on this
// machine (allow_plain_ws), by a plain A or by one that serves TLS (the parameter): they link,
// and link again after either restarts. For A with TLS that choice is plain peer links.
class PlainAdoptedLinksE2e : public AdoptedLinksE2e, public ::testing::WithParamInterface<bool> {};

TEST_P(PlainAdoptedLinksE2e, APlainMemberAdoptedWithPlainChosenLinks) {
    if (GetParam()) a_.cert = certificate_for(a_);
    start(a_, true);
    start(b_, false);
    const auto adopted = adopt([](cm::AdoptNode& m) { m.allow_plain_ws = true; });
    ASSERT_TRUE(adopted.ok) << adopted.message;
    EXPECT_EQ(adopted.message, "Remote node adopted and added to cluster.");
    ASSERT_NO_FATAL_FAILURE(expect_restarted(b_));
    ASSERT_TRUE(linked(a_));
    EXPECT_TRUE(linked(b_));
    EXPECT_NE(read_file(a_.process->config_path()).find("plain_peer_links = true"), std::string::npos)
        << read_file(a_.process->config_path());

    for (Member* m : {&b_, &a_}) {
        SCOPED_TRACE("restarted " + m->name);
        ASSERT_NO_FATAL_FAILURE(restart(*m));
        EXPECT_TRUE(linked(*m));
    }
}

INSTANTIATE_TEST_SUITE_P(Adopters, PlainAdoptedLinksE2e, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TlsAdopter" : "PlainAdopter"; });

}  // namespace
}  // namespace velk::test::adopted_links
