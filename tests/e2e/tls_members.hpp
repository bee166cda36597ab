#pragma once
// A TLS cluster made as an operator makes one, on loopback addresses of its own (127.0.0.x, one per
// daemon): each daemon serves a self-signed certificate of its own, no authority vouching for any,
// and the first adopts the others, confirming each one's fingerprint. The tests here talk to the
// daemons as clients over TLS, restart them, and read their logs.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/daemon_fixture.hpp"
#include "support/held_process.hpp"
#include "support/test_support.hpp"
#include "support/tls_cert.hpp"
#include "support/tls_ws_client.hpp"
#include "support/velkd_process.hpp"
#include "util/http.hpp"
#include "wire/messages.hpp"

namespace velk::test::tls_members {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using namespace std::chrono_literals;

struct Member {
    std::string name;
    std::string ip;
    SelfSignedCert cert;
    TempDir dir;
    std::unique_ptr<VelkdProcess> process;
    HeldProcess replacement;  // the serving process once a restart replaced the test's own
    Uuid id = Uuid::new_v4();
    int peer_port = free_loopback_port();

    std::string peer_address() const { return ip + ":" + std::to_string(peer_port); }
    std::string secret() const { return "adopt-secret-" + name; }
};

// Certificates trusted side by side need names of their own.
inline SelfSignedCert member_certificate(const std::string& ip, const std::string& name) {
    return make_self_signed_cert("IP:" + ip + ",DNS:localhost", "velk-member-" + name);
}

class TlsMembers : public ::testing::Test {
protected:
    // `count` members at 127.0.0.<first>, 127.0.0.<first + 1>, ...; the first is the adopter.
    void make(int count, int first) {
        members_.clear();
        for (int i = 0; i < count; ++i) {
            auto m = std::make_unique<Member>();
            m->name = std::string(1, static_cast<char>('a' + i));
            m->ip = "127.0.0." + std::to_string(first + i);
            m->cert = member_certificate(m->ip, m->name);
            members_.push_back(std::move(m));
        }
    }
    void TearDown() override {
        if (HasFailure())
            for (auto& m : members_) {
                if (!m->process) continue;
                std::string log;
                try {
                    log = log_of(*m);
                } catch (const std::exception&) {
                }
                std::fprintf(stderr, "velkd %s log:\n%s\n", m->name.c_str(),
                             log.substr(log.size() > 20000 ? log.size() - 20000 : 0).c_str());
            }
        for (auto& m : members_) {
            m->replacement.stop();
            m->process.reset();
        }
    }

    // A daemon that serves TLS on both its ports at its own address, in a cluster of its own
    // until it is adopted.
    void start(Member& m) {
        VelkdProcess::Options o;
        o.bind = m.ip;
        o.cluster_section = false;
        o.extra_config = "token = " + toml_quoted(kTestToken) + "\nuser_secret = " + toml_quoted(m.secret()) +
                         "\n[cluster]\nnode_id = " + toml_quoted(m.id.to_string()) +
                         "\npeer_port = " + std::to_string(m.peer_port) +
                         "\ncluster_token = " + toml_quoted("own-cluster-of-" + m.name) + "\n";
        o.tls_cert_pem = m.cert.cert_pem;
        o.tls_key_pem = m.cert.key_pem;
        o.tls_name = m.ip;
        m.process = start_healthy(m.dir.path(), o);
    }
    void start_all() {
        for (auto& m : members_) start(*m);
    }
    bool healthy(const Member& m) {
        try {
            auto https = http::build_http_client().timeout(10s).add_root_pem(m.cert.cert_pem).build();
            return https.get("https://" + m.ip + ":" + std::to_string(m.process->port()) + "/health").body == "ok";
        } catch (const std::exception&) {
            return false;
        }
    }
    template <typename T>
    std::optional<T> ask(const Member& m, const wire::ClientMessage& request) {
        try {
            TlsWsClient client(m.process->port(), m.cert.cert_pem, kTestToken, m.ip);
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
    // Whether every member running links with every other.
    bool full_mesh() {
        for (auto& m : members_) {
            const auto peers = linked(*m);
            for (auto& other : members_)
                if (other != m && !peers.contains(other->id)) return false;
        }
        return true;
    }
    std::string mesh_text() {
        std::string out;
        for (auto& m : members_) out += m->name + ":" + std::to_string(linked(*m).size()) + " ";
        return out;
    }

    // `by` adopts `m` as the operator does from its client, the fingerprint of `m`'s certificate
    // confirmed: the answer.
    std::optional<sm::ClusterActionAck> adopt(Member& m, Member& by) {
        cm::AdoptNode request;
        request.remote_ip = m.ip;
        request.remote_port = static_cast<std::uint16_t>(m.process->port());
        request.auth_credential = m.secret();
        request.our_advertise_address = by.peer_address();
        request.tls_fingerprint = m.cert.sha256_fingerprint;
        return ask<sm::ClusterActionAck>(by, request);
    }
    // The same, which links: `m` restarts into the cluster.
    void adopt_linked(Member& m, Member& by) {
        const auto pid = serving_pid(m);
        const auto ack = adopt(m, by);
        ASSERT_TRUE(ack) << "no answer to the adoption of " << m.name;
        ASSERT_TRUE(ack->ok) << ack->message;
        EXPECT_EQ(ack->message, "Remote node adopted and added to cluster.");
        ASSERT_NO_FATAL_FAILURE(follow_restart(m, pid));
    }
    // `m`'s process that served as `pid` restarted itself: the one that serves now is held.
    void follow_restart(Member& m, pid_t pid) {
        HeldProcess next;
        ASSERT_TRUE(await_replacement(
            *m.process, pid, next, [&] { return healthy(m); }, 90s))
            << m.name << " did not restart";
        m.replacement = std::move(next);
    }
    pid_t serving_pid(const Member& m) const { return m.replacement ? m.replacement.pid() : m.process->pid(); }
    void stop(Member& m, int sig = SIGTERM) {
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
        m.process = restart_healthy(*m.process, [&](VelkdProcess::Options& o) {
            o.tls_cert_pem = m.cert.cert_pem;
            o.tls_key_pem = m.cert.key_pem;
        });
    }

    std::string log_of(const Member& m) { return read_file(m.process->data_dir() / "velkd.log"); }
    std::string config_of(const Member& m) { return read_file(m.process->config_path()); }
    // The warnings `m` logged past `from` (an offset of its log).
    std::vector<std::string> warnings_since(const Member& m, std::size_t from) {
        std::vector<std::string> out;
        std::istringstream lines(log_of(m).substr(std::min(from, log_of(m).size())));
        for (std::string line; std::getline(lines, line);)
            if (line.find(" WARN ") != std::string::npos) out.push_back(line);
        return out;
    }

    Member& member(std::size_t i) { return *members_[i]; }

    std::vector<std::unique_ptr<Member>> members_;
};

}  // namespace velk::test::tls_members
