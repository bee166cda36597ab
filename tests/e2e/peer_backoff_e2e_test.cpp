// A member that goes away, whichever way it goes, is dialled again on a back-off by the member
// that dials it, and its absence is one warning in that member's log rather than one a dial;
// once it is back, so is the link. Two real daemons on loopback: A dials B, and B, which names
// no peer, dials A only once it learnt of it and started again.
#include <gtest/gtest.h>
#include <signal.h>

#include <ctime>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/daemon_fixture.hpp"
#include "support/peer_port_stand_in.hpp"
#include "support/test_support.hpp"
#include "support/tls_cert.hpp"
#include "support/velkd_process.hpp"
#include "util/http.hpp"
#include "util/uuid.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;

// How B is away.
enum class Away {
    frozen,             // SIGSTOP: its kernel still takes A's connections, and nothing answers them
    killed,             // nothing listens on its port
    plain_listener,     // a plain peer port where a member that spoke TLS was
    other_certificate,  // another daemon on B's port, with a certificate A does not trust
};

struct Shape {
    const char* name;
    Away away;
    bool tls;
    // Failed dials watched after the loss: the quick one, then the back-off's.
    std::size_t dials;
    // Warnings of the outage: its first failure, and a refusal's reason when one came after it.
    std::size_t warnings;
};
void PrintTo(const Shape& c, std::ostream* os) { *os << c.name; }

// One line of a daemon's log: its time (seconds since the epoch) and text.
struct LogLine {
    double at = 0;
    std::string text;
};

std::vector<LogLine> lines_of(const std::string& log) {
    std::vector<LogLine> out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::tm tm{};
        double micros = 0;
        char frac[8] = {};
        if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%6[0-9]Z", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                        &tm.tm_min, &tm.tm_sec, frac) != 7)
            continue;
        micros = std::atof(frac);
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        out.push_back({static_cast<double>(timegm(&tm)) + micros / 1e6, line});
    }
    return out;
}

class PeerBackoffE2e : public ::testing::TestWithParam<Shape> {
protected:
    struct Node {
        TempDir dir;
        Uuid id = Uuid::new_v4();
        int peer_port = free_loopback_port();
        std::unique_ptr<VelkdProcess> process;
        std::string peer_address() const { return "127.0.0.1:" + std::to_string(peer_port); }
    };

    void SetUp() override { write_file(roots_.path() / "roots.pem", trusted_.cert_pem); }
    void TearDown() override {
        if (b_.process && b_.process->running()) b_.process->signal(SIGCONT);
        if (HasFailure())
            for (auto* n : {&a_, &b_, &other_})
                if (n->process) n->process->print_stderr_tail(kFailureStderrTail);
    }

    const Shape& shape() const { return GetParam(); }

    void start(Node& n, const std::vector<const Node*>& peers, const SelfSignedCert* cert = nullptr) {
        if (!cert) cert = &trusted_;
        std::string list;
        for (const auto* p : peers) list += (list.empty() ? "" : ", ") + toml_quoted(p->peer_address());
        VelkdProcess::Options o;
        o.binary = VELKD_TESTING_BINARY;  // trusts the test's root
        o.env["VELKD_TEST_TRUST_ROOTS"] = (roots_.path() / "roots.pem").string();
        // Every failed dial is written, the quiet ones at debug.
        o.env["SPDLOG_LEVEL"] = "info,velk_daemon::cluster::transport=debug";
        o.extra_config = "token = " + toml_quoted(kTestToken) + "\n";
        if (shape().tls) {
            o.tls_cert_pem = cert->cert_pem;
            o.tls_key_pem = cert->key_pem;
        }
        o.extra_config += "[cluster]\nnode_id = " + toml_quoted(n.id.to_string()) +
                          "\npeer_port = " + std::to_string(n.peer_port) +
                          "\ncluster_token = " + toml_quoted(kTestClusterToken) + "\npeers = [" + list +
                          "]\nadvertise_addresses = [" + toml_quoted(n.peer_address()) + "]\n";
        n.process = start_healthy(n.dir.path(), o);
    }
    // B again on its installation, serving `cert` and trusting it alone.
    void restart_b(const SelfSignedCert& cert) {
        const auto roots = b_.dir.path() / "roots.pem";
        write_file(roots, cert.cert_pem);
        if (shape().tls) {
            write_file(b_.dir.path() / "cert.pem", cert.cert_pem);
            write_file(b_.dir.path() / "key.pem", cert.key_pem);
        }
        b_.process = restart_healthy(*b_.process, [&](VelkdProcess::Options& o) {
            o.env["VELKD_TEST_TRUST_ROOTS"] = roots.string();
            if (!shape().tls) return;
            o.tls_cert_pem = cert.cert_pem;
            o.tls_key_pem = cert.key_pem;
        });
    }
    // A daemon that is no member on B's peer port, serving a certificate nobody trusts and naming
    // no peer: only A's dials meet it. (B itself back with another certificate would dial A, whose
    // certificate it trusts as a member's, and link.)
    void start_other() {
        other_.peer_port = b_.peer_port;
        const auto cert = make_self_signed_cert();
        start(other_, {}, &cert);
    }
    int connected(const Node& n) {
        try {
            auto client = http::build_http_client().timeout(10s).add_root_pem(trusted_.cert_pem).build();
            const std::string scheme = shape().tls ? "https" : "http";
            auto reply = client.get(scheme + "://127.0.0.1:" + std::to_string(n.process->port()) + "/metrics",
                                    {{"Authorization", "Bearer " + kTestToken}});
            std::istringstream in(reply.body);
            const std::string name = "velk_cluster_peers_connected ";
            for (std::string line; std::getline(in, line);)
                if (line.rfind(name, 0) == 0) return std::stoi(line.substr(name.size()));
        } catch (const std::exception&) {
        }
        return -1;
    }
    // A's log lines about B's address since `from` (an offset into A's log).
    std::vector<LogLine> about_b(std::size_t from) {
        const std::string log = a_.process->stderr_text();
        const std::string field = "addr=" + b_.peer_address();
        std::vector<LogLine> out;
        for (auto& line : lines_of(log.substr(std::min(from, log.size())))) {
            const auto at = line.text.find(field);
            if (at == std::string::npos) continue;
            const auto end = at + field.size();
            if (end < line.text.size() && line.text[end] != ' ') continue;
            out.push_back(std::move(line));
        }
        return out;
    }
    static bool is_failed_dial(const LogLine& l) {
        return l.text.find("peer connect failed: ") != std::string::npos ||
               l.text.find("reconnect attempt failed: ") != std::string::npos;
    }
    // What A warned of B's dials: not the link's own close, which is about the link.
    static bool is_dial_warning(const LogLine& l) {
        return l.text.find(" WARN ") != std::string::npos &&
               l.text.find("peer link silent past its liveness limit") == std::string::npos;
    }
    std::vector<LogLine> failed_dials(std::size_t from) {
        std::vector<LogLine> out;
        for (auto& l : about_b(from))
            if (is_failed_dial(l)) out.push_back(std::move(l));
        return out;
    }

    TempDir roots_;
    const SelfSignedCert trusted_ = make_self_signed_cert();
    Node a_, b_;
    Node other_;
};

TEST_P(PeerBackoffE2e, AnAbsentPeerIsDialledOnABackOffAndWarnedOfOnceNotOnceADial) {
    start(b_, {});
    start(a_, {&b_});
    ASSERT_TRUE(wait_until([&] { return connected(a_) == 1 && connected(b_) == 1; }, 90s));

    const std::size_t lost_from = a_.process->stderr_text().size();
    std::unique_ptr<PeerPortStandIn> plain;
    switch (shape().away) {
        case Away::frozen: b_.process->signal(SIGSTOP); break;
        case Away::killed:
            b_.process->signal(SIGKILL);
            ASSERT_TRUE(b_.process->wait_exit(30s));
            break;
        case Away::plain_listener:
        case Away::other_certificate:
            // Down first, and dialled: then what stands on its port is the next thing A finds.
            ASSERT_TRUE(b_.process->stop());
            ASSERT_TRUE(wait_until([&] { return !failed_dials(lost_from).empty(); }, 60s));
            if (shape().away == Away::plain_listener)
                plain = std::make_unique<PeerPortStandIn>(b_.peer_port, "");
            else
                start_other();
            break;
    }

    ASSERT_TRUE(wait_until([&] { return failed_dials(lost_from).size() >= shape().dials; }, 240s))
        << failed_dials(lost_from).size() << " failed dials";
    const auto dials = failed_dials(lost_from);
    // The dial a second after the loss failed: the peer is away, and the waits start at 10 s and
    // double (a dial of a peer that says nothing also waits out its limit).
    for (std::size_t i = 1; i < shape().dials; ++i) {
        const double floor = 10.0 * (1 << (i - 1)) - 1;
        EXPECT_GE(dials[i].at - dials[i - 1].at, floor) << dials[i - 1].text << "\n" << dials[i].text;
    }
    if (shape().away == Away::frozen)
        for (const auto& d : dials) {
            EXPECT_NE(d.text.find("no answer within"), std::string::npos) << d.text;
            EXPECT_EQ(d.text.find("TLS"), std::string::npos) << d.text;
        }
    // The dials after the first found the stand-in.
    if (plain) EXPECT_GE(plain->tls_hellos(), static_cast<int>(shape().dials) - 1);

    switch (shape().away) {
        case Away::frozen: b_.process->signal(SIGCONT); break;
        case Away::killed: restart_b(trusted_); break;
        case Away::plain_listener:
            plain.reset();
            restart_b(trusted_);
            break;
        case Away::other_certificate:
            ASSERT_TRUE(other_.process->stop());
            restart_b(trusted_);
            break;
    }
    EXPECT_TRUE(wait_until([&] { return connected(a_) == 1; }, 180s));

    // Each warning says something the others do not: none is a dial's repeat.
    std::vector<std::string> warnings;
    std::set<std::string> said;
    bool back = false;
    for (const auto& l : about_b(lost_from)) {
        if (is_dial_warning(l)) {
            warnings.push_back(l.text);
            const auto what = l.text.find(": ", l.text.find(" WARN "));
            said.insert(l.text.substr(what, l.text.find(" addr=") - what));
        }
        // Whichever dialled: a restarted B dials the members it learnt of.
        back = back || l.text.find("connected to peer (") != std::string::npos;
    }
    std::string all;
    for (const auto& w : warnings) all += w + "\n";
    EXPECT_EQ(warnings.size(), shape().warnings) << all;
    EXPECT_EQ(said.size(), warnings.size()) << all;
    EXPECT_TRUE(back) << a_.process->stderr_text().substr(lost_from);
}

INSTANTIATE_TEST_SUITE_P(Shapes, PeerBackoffE2e,
                         ::testing::Values(Shape{"Frozen", Away::frozen, false, 2, 1},
                                           Shape{"Killed", Away::killed, false, 3, 1},
                                           Shape{"PlainListenerWhereTlsWas", Away::plain_listener, true, 3, 2},
                                           Shape{"OtherCertificate", Away::other_certificate, true, 3, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velk::test
