// A cluster over TLS made as an operator makes one: three daemons on hosts of their own (network
// namespaces on one segment where the machine allows them, else loopback addresses of their own),
// each serving a self-signed certificate of its own, no authority vouching for any; A adopts B and
// then C, confirming each one's fingerprint. Trust follows membership: every member trusts the
// others' certificates, so the members link to each other and not only to A, stay linked while A
// is down, and a member that restarts links again at once, without a warning at every dial.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "support/bridged_hosts.hpp"
#include "support/daemon_fixture.hpp"
#include "support/held_process.hpp"
#include "support/test_support.hpp"
#include "support/tls_cert.hpp"
#include "support/tls_ws_client.hpp"
#include "support/velkd_process.hpp"
#include "support/veth_pair.hpp"
#include "util/http.hpp"
#include "wire/messages.hpp"

namespace velk::test::tls_mesh {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using namespace std::chrono_literals;

struct Member {
    std::string name;
    std::string ns;  // empty: this process's own network, on a loopback address of its own
    std::string ip;
    SelfSignedCert cert;
    TempDir dir;
    std::unique_ptr<VelkdProcess> process;
    HeldProcess replacement;  // the serving process once a restart replaced the test's own
    Uuid id = Uuid::new_v4();
    int peer_port = free_loopback_port();

    std::string peer_address() const { return ip + ":" + std::to_string(peer_port); }
    std::string secret() const { return "adopt-secret-" + name; }
    // Where its client port answers from the test.
    std::string client_host() const { return ns.empty() ? ip : "127.0.0.1"; }
};

class TlsMeshE2e : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        const bool namespaces = VethPair::possible(why);
        if (namespaces) hosts_ = std::make_unique<BridgedHosts>(3, "10.236.0");
        for (int i = 0; i < 3; ++i) {
            Member& m = members_[i];
            m.name = std::string(1, static_cast<char>('a' + i));
            m.ns = namespaces ? hosts_->ns(i) : std::string();
            m.ip = namespaces ? hosts_->address(i) : "127.0.0." + std::to_string(41 + i);
            // Certificates trusted side by side need names of their own.
            m.cert = make_self_signed_cert("IP:" + m.ip + ",IP:127.0.0.1,DNS:localhost", "velk-mesh-" + m.name);
        }
    }
    void TearDown() override {
        if (HasFailure())
            for (auto& m : members_) {
                if (!m.process) continue;
                std::string log;
                try {
                    log = log_of(m);
                } catch (const std::exception&) {
                }
                std::fprintf(stderr, "velkd %s log:\n%s\n", m.name.c_str(),
                             log.substr(log.size() > 30000 ? log.size() - 30000 : 0).c_str());
            }
        for (auto& m : members_) {
            m.replacement.stop();
            if (m.process) {
                enter(m);
                m.process.reset();
            }
        }
    }

    static void enter(const Member& m) {
        if (!m.ns.empty()) VethPair::enter(m.ns);
    }

    // A daemon that serves TLS on both its ports, in a cluster of its own until it is adopted.
    void start(Member& m) {
        enter(m);
        VelkdProcess::Options o;
        o.bind = m.ns.empty() ? m.ip : "0.0.0.0";
        o.cluster_section = false;
        o.extra_config = "token = " + toml_quoted(kTestToken) + "\nuser_secret = " + toml_quoted(m.secret()) +
                         "\n[cluster]\nnode_id = " + toml_quoted(m.id.to_string()) +
                         "\npeer_port = " + std::to_string(m.peer_port) +
                         "\ncluster_token = " + toml_quoted("own-cluster-of-" + m.name) + "\n";
        o.tls_cert_pem = m.cert.cert_pem;
        o.tls_key_pem = m.cert.key_pem;
        m.process = start_healthy(m.dir.path(), o);
    }
    bool healthy(const Member& m) {
        enter(m);
        try {
            auto https = http::build_http_client().timeout(10s).add_root_pem(m.cert.cert_pem).build();
            return https.get("https://" + m.client_host() + ":" + std::to_string(m.process->port()) + "/health").body ==
                   "ok";
        } catch (const std::exception&) {
            return false;
        }
    }
    template <typename T>
    std::optional<T> ask(const Member& m, const wire::ClientMessage& request) {
        enter(m);
        try {
            TlsWsClient client(m.process->port(), m.cert.cert_pem, kTestToken, m.client_host());
            client.send(request);
            return client.next<T>();
        } catch (const std::exception& e) {
            ADD_FAILURE() << m.name << ": " << e.what();
            return std::nullopt;
        }
    }
    // The members `m` has links with now.
    std::set<Uuid> linked(const Member& m) {
        std::set<Uuid> out;
        const auto status = ask<sm::ClusterStatus>(m, wire::ClientMessage(wire::ClientMessage::Kind::ClusterStatus));
        if (status)
            for (const auto& p : status->cluster.peers)
                if (p.connected) out.insert(p.id);
        return out;
    }
    bool links(const Member& m, const Member& to) { return linked(m).contains(to.id); }

    // A adopts `m` as the operator does from A's client, the fingerprint confirmed; `m` restarts
    // into the cluster.
    void adopt(Member& m) {
        cm::AdoptNode request;
        request.remote_ip = m.ip;
        request.remote_port = static_cast<std::uint16_t>(m.process->port());
        request.auth_credential = m.secret();
        request.our_advertise_address = a().peer_address();
        request.tls_fingerprint = m.cert.sha256_fingerprint;
        const auto ack = ask<sm::ClusterActionAck>(a(), request);
        ASSERT_TRUE(ack) << "no answer to the adoption of " << m.name;
        ASSERT_TRUE(ack->ok) << ack->message;
        EXPECT_EQ(ack->message, "Remote node adopted and added to cluster.");
        enter(m);
        ASSERT_TRUE(await_replacement(
            *m.process, m.process->pid(), m.replacement, [&] { return healthy(m); }, 90s))
            << m.name << " did not restart into the cluster";
    }
    // Stops whichever process serves `m`.
    void stop(Member& m, int sig = SIGTERM) {
        enter(m);
        if (m.replacement) {
            m.replacement.signal(sig);
            ASSERT_TRUE(m.replacement.wait_exit(60s)) << m.name << " did not stop";
            m.replacement = HeldProcess();
        } else {
            m.process->signal(sig);
            ASSERT_TRUE(m.process->wait_exit(60s)) << m.name << " did not stop";
        }
    }
    void start_again(Member& m) {
        enter(m);
        m.process = restart_healthy(*m.process);
    }

    std::string log_of(const Member& m) { return read_file(m.process->data_dir() / "velkd.log"); }
    // The warnings `m` logged from `from` on (an offset of its log) that name `peer`'s address
    // or its id.
    int warnings_of(const Member& m, std::size_t from, const Member& peer) {
        std::istringstream lines(log_of(m).substr(from));
        int n = 0;
        for (std::string line; std::getline(lines, line);)
            if (line.find("WARN") != std::string::npos && (line.find(peer.peer_address()) != std::string::npos ||
                                                           line.find(peer.id.to_string()) != std::string::npos))
                ++n;
        return n;
    }

    Member& a() { return members_[0]; }
    Member& b() { return members_[1]; }
    Member& c() { return members_[2]; }

    std::unique_ptr<BridgedHosts> hosts_;
    std::array<Member, 3> members_;
};

TEST_F(TlsMeshE2e, MembersAdoptedWithConfirmedFingerprintsTrustEachOtherAndLinkAsAMesh) {
    for (auto& m : members_) ASSERT_NO_FATAL_FAILURE(start(m));
    ASSERT_NO_FATAL_FAILURE(adopt(b()));
    ASSERT_TRUE(wait_until([&] { return links(a(), b()) && links(b(), a()); }, 30s));
    ASSERT_NO_FATAL_FAILURE(adopt(c()));

    // B and C link to each other, not only to A.
    EXPECT_TRUE(wait_until([&] { return links(b(), c()) && links(c(), b()); }, 30s))
        << "b: " << linked(b()).size() << " links, c: " << linked(c()).size() << " links";
    EXPECT_TRUE(wait_until([&] { return links(a(), c()); }, 30s));

    // What B makes, C lists, from B itself.
    cm::CreateProject project;
    project.name = "made-on-b";
    project.working_dir = b().dir.path().string();
    const auto made = ask<sm::ProjectCreated>(b(), project);
    ASSERT_TRUE(made);
    EXPECT_TRUE(wait_until(
        [&] {
            const auto list = ask<sm::ProjectList>(c(), wire::ClientMessage(wire::ClientMessage::Kind::ListProjects));
            return list && std::any_of(list->projects.begin(), list->projects.end(),
                                       [&](const wire::Project& p) { return p.id == made->project.id; });
        },
        10s));

    // With A gone, C reaches a session of B.
    ASSERT_NO_FATAL_FAILURE(stop(a(), SIGKILL));
    cm::NewSession shell;
    shell.working_dir = b().dir.path().string();
    shell.mode = wire::SessionMode::Pty;
    shell.name = "on-b";
    shell.command = "/bin/sh";
    const auto session = ask<sm::SessionCreated>(b(), shell);
    ASSERT_TRUE(session);
    cm::GetSessionHistory history;
    history.session_id = session->session.id;
    EXPECT_TRUE(wait_until([&] { return ask<sm::SessionHistory>(c(), history).has_value(); }, 60s))
        << "C does not reach B's session with A down";

    // A restarted member links again at once, with one warning at most for each peer (A is down).
    const auto b_log = log_of(b()).size();
    ASSERT_NO_FATAL_FAILURE(stop(b()));
    ASSERT_NO_FATAL_FAILURE(start_again(b()));
    EXPECT_TRUE(wait_until([&] { return links(b(), c()) && links(c(), b()); }, 10s));
    EXPECT_LE(warnings_of(b(), b_log, c()), 1) << log_of(b()).substr(b_log);
    EXPECT_LE(warnings_of(b(), b_log, a()), 1) << log_of(b()).substr(b_log);

    // So does A once it is back.
    const auto a_log = log_of(a()).size();
    ASSERT_NO_FATAL_FAILURE(start_again(a()));
    EXPECT_TRUE(wait_until([&] { return links(a(), b()) && links(a(), c()); }, 10s));
    for (const Member* peer : {&b(), &c()})
        EXPECT_LE(warnings_of(a(), a_log, *peer), 1) << peer->name << "\n" << log_of(a()).substr(a_log);

    // Trust leaves with a member: C, removed through A, is no longer trusted by B.
    const auto removed = ask<sm::ClusterActionAck>(a(), cm::RemoveNode{c().id.to_string()});
    ASSERT_TRUE(removed);
    EXPECT_TRUE(removed->ok) << removed->message;
    EXPECT_TRUE(wait_until(
        [&] {
            return log_of(b()).find("member certificate no longer trusted: the member was removed peer=" +
                                    c().id.to_string()) != std::string::npos;
        },
        30s));
}

}  // namespace
}  // namespace velk::test::tls_mesh
