// Adopting a daemon that is not on this machine: inside a network namespace of the test's own,
// three real velkd processes answer on non-loopback addresses. Plain ws is tried only when the
// caller opts in, and a certificate no authority vouches for is trusted only by the fingerprint
// the user confirmed. Nothing is adopted: each conversation ends at the refused credential.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <functional>

#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/tls_cert.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using namespace std::chrono_literals;

// "AB:CD:…", as certificate tools print a fingerprint.
std::string colon_form(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (i) out += ':';
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i])));
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex[i + 1])));
    }
    return out;
}

TEST(AdoptionTrustE2e, PlainWsNeedsAnOptInAndAnUnknownCertificateAConfirmedFingerprint) {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot make a network namespace here";
    ASSERT_TRUE(
        run_shell("ip link set lo up && ip addr add 10.77.1.5/24 dev lo && ip addr add 10.77.1.6/24 dev lo && "
                  "ip addr add 10.77.1.7/24 dev lo"));
    const SelfSignedCert cert = make_self_signed_cert();  // names 127.0.0.1 and localhost only

    // Every daemon listens on all addresses of the namespace; the adoptions name the 10.77.1.x ones.
    // The TLS one answers /health over TLS on 127.0.0.1, a name its certificate holds.
    auto options = [&](const std::string& extra, bool serves_tls = false) {
        VelkdProcess::Options o;
        o.bind = "0.0.0.0";
        o.extra_config = "token = " + toml_quoted(kTestToken) + "\n" + extra;
        if (serves_tls) {
            o.tls_cert_pem = cert.cert_pem;
            o.tls_key_pem = cert.key_pem;
        }
        return o;
    };
    TempDir a_dir, plain_dir, tls_dir;
    const auto a = start_healthy(a_dir.path(), options(""));
    const auto plain = start_healthy(plain_dir.path(), options("user_secret = \"plain-secret\"\n"));
    const auto tls = start_healthy(tls_dir.path(), options("user_secret = \"tls-secret\"\n", true));

    // An adoption with a wrong secret, `change`d first: it is refused, and what it says is returned.
    auto adopt = [&](const std::string& ip, int port, const std::function<void(cm::AdoptNode&)>& change) {
        cm::AdoptNode m;
        m.remote_ip = ip;
        m.remote_port = static_cast<std::uint16_t>(port);
        m.auth_credential = "not-the-secret";
        m.our_advertise_address = "10.77.1.5:1";
        if (change) change(m);
        TypedClient client(a->port(), kTestToken);
        client.send(m);
        auto reply = client.next<sm::ClusterActionAck>({}, 120s);
        EXPECT_TRUE(reply) << "no answer for " << wire::serialize_client_message(m);
        if (!reply) return std::string();
        EXPECT_FALSE(reply->ok) << wire::serialize_server_message(*reply);
        return reply->message;
    };
    const auto plain_opt_in = [](cm::AdoptNode& m) { m.allow_plain_ws = true; };
    const auto fingerprint = [](const std::string& text) {
        return [text](cm::AdoptNode& m) { m.tls_fingerprint = text; };
    };
    const std::string plain_url = "10.77.1.6:" + std::to_string(plain->port()) + "/ws";
    const std::string tls_url = "10.77.1.7:" + std::to_string(tls->port()) + "/ws";
    const std::string not_connected_plain =
        "failed to connect to remote daemon at ws://" + plain_url + " or wss://" + plain_url + ": ";
    const std::string not_connected_tls =
        "failed to connect to remote daemon at ws://" + tls_url + " or wss://" + tls_url + ": ";
    const std::string shown =
        "(the remote's certificate has the SHA-256 fingerprint " + colon_form(cert.sha256_fingerprint) + ")";
    const std::string refused = "authentication failed: ";

    struct Case {
        const char* what;
        std::string ip;
        int port;
        std::function<void(cm::AdoptNode&)> change;
        std::string starts;    // the message begins so
        std::string contains;  // and holds this
    };
    const std::vector<Case> cases{
        {"plain remote, no opt-in: only TLS is tried", "10.77.1.6", plain->port(), {}, not_connected_plain, ""},
        {"plain remote, opted in", "10.77.1.6", plain->port(), plain_opt_in, refused, ""},
        {"unknown certificate: refused, its fingerprint told", "10.77.1.7", tls->port(), {}, not_connected_tls, shown},
        {"another fingerprint confirmed", "10.77.1.7", tls->port(), fingerprint(std::string(64, '0')),
         not_connected_tls, "certificate verify failed"},
        {"not a fingerprint", "10.77.1.7", tls->port(), fingerprint("abc"),
         "invalid certificate fingerprint: expected 64 hexadecimal digits (SHA-256)", ""},
        // The certificate names other hosts: the confirmed fingerprint alone makes it trusted.
        {"the confirmed fingerprint, as shown", "10.77.1.7", tls->port(),
         fingerprint(colon_form(cert.sha256_fingerprint)), refused, ""},
        {"the confirmed fingerprint, bare lower-case hex", "10.77.1.7", tls->port(),
         fingerprint(cert.sha256_fingerprint), refused, ""},
    };
    for (const auto& c : cases) {
        const std::string message = adopt(c.ip, c.port, c.change);
        EXPECT_EQ(message.rfind(c.starts, 0), 0u) << c.what << ": " << message;
        EXPECT_NE(message.find(c.contains), std::string::npos) << c.what << ": " << message;
    }

    // Nothing was adopted: A has no peers and restarted nothing.
    TypedClient client(a->port(), kTestToken);
    client.send(wire::ClientMessage(wire::ClientMessage::Kind::GetClusterConfig));
    auto config = client.next<sm::ClusterConfig>({}, 30s);
    ASSERT_TRUE(config);
    EXPECT_TRUE(config->peers.empty()) << wire::serialize_server_message(*config);
    EXPECT_TRUE(a->running());
}

}  // namespace
}  // namespace velk::test
