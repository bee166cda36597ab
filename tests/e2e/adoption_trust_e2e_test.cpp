// Adopting a daemon that is not on this machine: inside a network namespace of the test's own,
// three real velkd processes answer on non-loopback addresses. Plain ws is tried only when the
// caller opts in, and a certificate no authority vouches for is trusted only by the fingerprint
// the user confirmed. Nothing is adopted: each conversation ends at the refused credential.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "support/test_support.hpp"
#include "support/tls_cert.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "wire/json/reader.hpp"

namespace velk::test {
namespace {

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
    ASSERT_TRUE(run_shell("ip link set lo up && ip addr add 10.77.1.5/24 dev lo && ip addr add 10.77.1.6/24 dev lo && "
                    "ip addr add 10.77.1.7/24 dev lo"));
    const SelfSignedCert cert = make_self_signed_cert();  // names 127.0.0.1 and localhost only

    // Every daemon listens on all addresses of the namespace; the adoptions name the 10.77.1.x ones.
    auto options = [](const std::string& extra) {
        VelkdProcess::Options o;
        o.bind = "0.0.0.0";
        o.extra_config = "token = " + toml_quoted(kTestToken) + "\n" + extra;
        return o;
    };
    TempDir a_dir, plain_dir, tls_dir;
    VelkdProcess a(a_dir.path(), options(""));
    VelkdProcess plain(plain_dir.path(), options("user_secret = \"plain-secret\"\n"));
    write_file(tls_dir.path() / "cert.pem", cert.cert_pem);
    write_file(tls_dir.path() / "key.pem", cert.key_pem);
    VelkdProcess tls(tls_dir.path(), options("user_secret = \"tls-secret\"\ntls_cert = " +
                                             toml_quoted((tls_dir.path() / "cert.pem").string()) + "\ntls_key = " +
                                             toml_quoted((tls_dir.path() / "key.pem").string()) + "\n"));
    for (auto* d : {&a, &plain, &tls}) d->start();
    ASSERT_TRUE(a.wait_healthy()) << a.stderr_text();
    ASSERT_TRUE(plain.wait_healthy()) << plain.stderr_text();
    // Its health check would need TLS; the adoptions dial it at once, so it must accept connections
    // (a refused connect is the only failure that says it does not listen yet).
    ASSERT_TRUE(wait_until([&] {
        try {
            http_request(tls.port(), "GET", "/health");
            return true;
        } catch (const std::exception& e) {
            return std::string(e.what()).rfind("connect failed", 0) != 0;
        }
    }, 60s)) << tls.stderr_text();

    auto adopt = [&](const std::string& ip, int port, const std::string& extra) {
        WsTestClient client(a.port(), kTestToken);
        client.send_text(R"({"type":"adopt_node","remote_ip":)" + toml_quoted(ip) + R"(,"remote_port":)" + std::to_string(port) +
                         R"(,"auth_credential":"not-the-secret","our_advertise_address":"10.77.1.5:1")" + extra + "}");
        auto reply = client.next_of_type("cluster_action_ack", 120s);
        EXPECT_TRUE(reply) << "no answer for " << ip << extra;
        auto v = json::parse(reply.value_or(R"({"ok":true,"message":""})"));
        EXPECT_FALSE(v.find("ok")->as_bool());
        return v.find("message")->as_string();
    };
    const std::string plain_url = "10.77.1.6:" + std::to_string(plain.port()) + "/ws";
    const std::string tls_url = "10.77.1.7:" + std::to_string(tls.port()) + "/ws";
    const std::string not_connected_plain =
        "failed to connect to remote daemon at ws://" + plain_url + " or wss://" + plain_url + ": ";
    const std::string not_connected_tls = "failed to connect to remote daemon at ws://" + tls_url + " or wss://" + tls_url + ": ";
    const std::string shown = "(the remote's certificate has the SHA-256 fingerprint " + colon_form(cert.sha256_fingerprint) + ")";
    const std::string refused = "authentication failed: ";

    struct Case {
        const char* what;
        std::string ip;
        int port;
        std::string extra;
        std::string starts;    // the message begins so
        std::string contains;  // and holds this
    };
    const std::vector<Case> cases{
        {"plain remote, no opt-in: only TLS is tried", "10.77.1.6", plain.port(), "", not_connected_plain, ""},
        {"plain remote, opted in", "10.77.1.6", plain.port(), R"(,"allow_plain_ws":true)", refused, ""},
        {"unknown certificate: refused, its fingerprint told", "10.77.1.7", tls.port(), "", not_connected_tls, shown},
        {"another fingerprint confirmed", "10.77.1.7", tls.port(), R"(,"tls_fingerprint":")" + std::string(64, '0') + "\"",
         not_connected_tls, "certificate verify failed"},
        {"not a fingerprint", "10.77.1.7", tls.port(), R"(,"tls_fingerprint":"abc")",
         "invalid certificate fingerprint: expected 64 hexadecimal digits (SHA-256)", ""},
        // The certificate names other hosts: the confirmed fingerprint alone makes it trusted.
        {"the confirmed fingerprint, as shown", "10.77.1.7", tls.port(),
         R"(,"tls_fingerprint":")" + colon_form(cert.sha256_fingerprint) + "\"", refused, ""},
        {"the confirmed fingerprint, bare lower-case hex", "10.77.1.7", tls.port(),
         R"(,"tls_fingerprint":")" + cert.sha256_fingerprint + "\"", refused, ""},
    };
    for (const auto& c : cases) {
        const std::string message = adopt(c.ip, c.port, c.extra);
        EXPECT_EQ(message.rfind(c.starts, 0), 0u) << c.what << ": " << message;
        EXPECT_NE(message.find(c.contains), std::string::npos) << c.what << ": " << message;
    }

    // Nothing was adopted: A has no peers and restarted nothing.
    WsTestClient client(a.port(), kTestToken);
    client.send_text(R"({"type":"get_cluster_config"})");
    auto config = json::parse(client.next_of_type("cluster_config", 30s).value_or("{}"));
    ASSERT_TRUE(config.find("peers"));
    EXPECT_TRUE(config.find("peers")->as_array().empty());
    EXPECT_TRUE(a.running());
}

}  // namespace
}  // namespace velk::test
