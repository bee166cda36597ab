// Start-up steps for sessions: address ranking, the in-session endpoint, the session
// environment, and the mapping of session records to rows.
#include <gtest/gtest.h>

#include "daemon/host/local_addrs.hpp"
#include "daemon/sessions/session_env.hpp"
#include "daemon/sessions/session_record.hpp"
#include "support/test_support.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace velk::test {
namespace {

TEST(LocalAddressRank, Table) {
    struct Case {
        const char* address;
        int rank;
    };
    for (const auto& c : std::vector<Case>{{"127.0.0.1", 3},
                                           {"127.5.5.5", 3},
                                           {"100.64.0.1", 0},
                                           {"100.200.0.1", 0},
                                           {"100.50.0.1", 1},
                                           {"100.256.0.1", 1},
                                           {"172.17.0.1", 2},
                                           {"172.31.9.9", 2},
                                           {"172.32.0.1", 1},
                                           {"172.15.0.1", 1},
                                           {"10.42.0.1", 2},
                                           {"10.43.0.5", 2},
                                           {"10.0.0.5", 1},
                                           {"192.168.1.20", 1},
                                           {"host.ts.net", 1},
                                           {"10", 1}}) {
        EXPECT_EQ(host::local_address_rank(c.address), c.rank) << c.address;
    }
}

TEST(LocalAddresses, RankedWithoutDuplicatesAndLoopbackLast) {
    EXPECT_EQ(host::rank_local_addresses(std::nullopt, {"192.168.1.20"}, {}),
              (std::vector<std::string>{"192.168.1.20", "127.0.0.1"}));
    const std::string status = R"({"Self":{"TailscaleIPs":["100.101.1.2","fd7a::1",7],"DNSName":"box.tail.ts.net."}})";
    EXPECT_EQ(host::rank_local_addresses(status, {"100.101.1.2", "172.17.0.1", "192.168.1.20"}, {"172.17.0.2"}),
              (std::vector<std::string>{"100.101.1.2", "192.168.1.20", "172.17.0.1", "172.17.0.2", "127.0.0.1"}));
    EXPECT_EQ(host::rank_local_addresses(std::string("not json"), {}, {}), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(host::tailscale_dns_name(status), "box.tail.ts.net");
    EXPECT_FALSE(host::tailscale_dns_name(std::string(R"({"Self":{"DNSName":"..."}})")));
    EXPECT_FALSE(host::tailscale_dns_name(std::string(R"({"Self":{}})")));
    for (const auto& a : host::local_ipv4_addresses()) {
        EXPECT_FALSE(a.starts_with("127.")) << a;
        EXPECT_FALSE(a.starts_with("169.254.")) << a;
    }
}

TEST(SessionEnvironment, SetsTheDaemonVariablesAndChoosesTheOpenRouterKey) {
    DaemonConfig c;
    c.token = "tok";
    c.env = {{"A", "1"}, {"VELK_TOKEN", "old"}, {"OPENROUTER_API_KEY", "  "}};
    auto env = sessions::build_session_env(c, "127.0.0.1:9178", std::nullopt);
    EXPECT_EQ(env["A"], "1");
    EXPECT_EQ(env["VELK_TOKEN"], "tok");
    EXPECT_EQ(env["VELK_DAEMON_SOCKET"], "127.0.0.1:9178");
    EXPECT_EQ(env["VELK_TLS"], "false");
    EXPECT_FALSE(env.contains("OPENROUTER_API_KEY"));

    EXPECT_EQ(sessions::build_session_env(c, "e", std::string(" from-process "))["OPENROUTER_API_KEY"],
              " from-process ");
    c.env["OPENROUTER_API_KEY"] = "from-env";
    EXPECT_EQ(sessions::build_session_env(c, "e", std::string("p"))["OPENROUTER_API_KEY"], "from-env");
    c.openrouter = OpenRouterSection{std::string(" \t")};
    EXPECT_EQ(sessions::build_session_env(c, "e", std::nullopt)["OPENROUTER_API_KEY"], "from-env");
    c.openrouter = OpenRouterSection{std::string("cfg")};
    EXPECT_EQ(sessions::build_session_env(c, "e", std::nullopt)["OPENROUTER_API_KEY"], "cfg");

    c.tls_cert = "/nonexistent.pem";
    EXPECT_EQ(sessions::build_session_env(c, "e", std::nullopt)["VELK_TLS"], "false");  // no key
    c.tls_key = "/nonexistent.key";
    EXPECT_EQ(sessions::build_session_env(c, "e", std::nullopt)["VELK_TLS"], "true");
}

class CertificateIdentity : public ::testing::Test {
protected:
    std::string make_cert(const std::string& san) {
        auto cert = dir_.path() / ("c" + std::to_string(++n_) + ".pem");
        auto key = dir_.path() / "k.pem";
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=x -keyout '" + key.string() +
                          "' -out '" + cert.string() + "'" +
                          (san.empty() ? "" : " -addext 'subjectAltName=" + san + "'") + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return {};
        return cert.string();
    }
    TempDir dir_;
    int n_ = 0;
};

TEST_F(CertificateIdentity, PrefersAPlainDnsNameThenAnAddressInDetectedOrder) {
    auto dns = make_cert("DNS:*.wild.example,DNS:host.example.,IP:10.1.2.3");
    if (dns.empty()) GTEST_SKIP() << "openssl command not available";
    EXPECT_EQ(sessions::load_tls_certificate_identity(dns, {"10.1.2.3"}), "host.example");

    auto ips = make_cert("IP:10.0.0.1,IP:10.0.0.2");
    EXPECT_EQ(sessions::load_tls_certificate_identity(ips, {"10.0.0.2", "10.0.0.1"}), "10.0.0.2");
    EXPECT_FALSE(sessions::load_tls_certificate_identity(ips, {"192.168.1.1"}));
    EXPECT_FALSE(sessions::load_tls_certificate_identity(make_cert(""), {"10.0.0.1"}));

    // The endpoint falls back to the first detected address.
    DaemonConfig c;
    c.port = 9000;
    c.tls_cert = ips;
    c.tls_key = "k";
    EXPECT_EQ(sessions::in_session_endpoint(c, {"192.168.1.1"}), "192.168.1.1:9000");
    EXPECT_EQ(sessions::in_session_endpoint(c, {"10.0.0.1", "192.168.1.1"}), "10.0.0.1:9000");
    c.tls_cert = (dir_.path() / "missing.pem").string();
    EXPECT_EQ(sessions::in_session_endpoint(c, {}), "127.0.0.1:9000");
}

// Sessions are handed an address the daemon listens on: the bind address when it names one.
TEST_F(CertificateIdentity, SessionEndpointIsTheBindAddressUnlessEveryAddressIsBound) {
    DaemonConfig c;
    c.port = 9000;
    const std::vector<std::string> detected = {"192.0.2.2", "10.0.0.2"};
    const std::pair<std::string, std::string> cases[] = {
        {"0.0.0.0", "192.0.2.2:9000"}, {"::", "192.0.2.2:9000"}, {"127.0.0.1", "127.0.0.1:9000"},
        {"10.0.0.2", "10.0.0.2:9000"}, {"::1", "[::1]:9000"},    {"localhost", "localhost:9000"},
    };
    for (const auto& [bind, want] : cases) {
        c.bind = bind;
        EXPECT_EQ(sessions::in_session_endpoint(c, detected), want) << bind;
    }
    // With TLS the certificate's addresses count only where the daemon listens.
    auto ips = make_cert("IP:10.0.0.1,IP:10.0.0.2");
    if (ips.empty()) GTEST_SKIP() << "openssl command not available";
    c.tls_cert = ips;
    c.tls_key = "k";
    c.bind = "0.0.0.0";
    EXPECT_EQ(sessions::in_session_endpoint(c, detected), "10.0.0.2:9000");
    c.bind = "127.0.0.1";
    EXPECT_EQ(sessions::in_session_endpoint(c, detected), "127.0.0.1:9000");
    c.bind = "10.0.0.1";
    EXPECT_EQ(sessions::in_session_endpoint(c, detected), "10.0.0.1:9000");
}

TEST_F(CertificateIdentity, SessionsAreHandedTheDaemonsCertificatesButNeverItsKey) {
    auto cert = make_cert("DNS:host.example");
    if (cert.empty()) GTEST_SKIP() << "openssl command not available";
    // A file that holds the key beside the certificate.
    const auto both = dir_.path() / "both.pem";
    write_file(both, read_file(dir_.path() / "k.pem") + read_file(cert));
    DaemonConfig c;
    c.tls_cert = both.string();
    c.tls_key = (dir_.path() / "k.pem").string();
    auto env = sessions::build_session_env(c, "e", std::nullopt);
    EXPECT_EQ(env["VELK_TLS_CERT"], read_file(cert));
    EXPECT_EQ(env["VELK_TLS_CERT"].find("PRIVATE KEY"), std::string::npos);
    c.tls_key.reset();
    EXPECT_FALSE(sessions::build_session_env(c, "e", std::nullopt).contains("VELK_TLS_CERT"));
}

TEST_F(CertificateIdentity, ReportsEachBrokenStep) {
    auto expect_error = [](const std::string& path, const std::string& message) {
        try {
            sessions::load_tls_certificate_identity(path, {});
            ADD_FAILURE() << "no error for " << path;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), message);
        }
    };
    auto missing = (dir_.path() / "none.pem").string();
    expect_error(missing, "failed to read TLS certificate " + missing);
    auto key_only = dir_.path() / "key_only.pem";
    write_file(key_only, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
    expect_error(key_only.string(), "TLS certificate file contains no CERTIFICATE block");
    auto garbage = dir_.path() / "garbage.pem";
    write_file(garbage, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
    expect_error(garbage.string(), "failed to parse TLS X.509 certificate");
}

TEST(SessionRecord, RoundTripsThroughTheRowWithFallbacks) {
    wire::SessionInfo info;
    info.id = Uuid::new_v4();
    info.name = "n";
    info.mode = wire::SessionMode::Sdk;
    info.working_dir = "/w";
    info.created_at = now_utc();
    info.last_active = info.created_at;
    info.tags = {"a", "b"};
    info.provider = wire::AgentProvider::OpenCode;
    info.team_id = Uuid::new_v4();
    info.is_team_leader = true;
    auto row = sessions::to_session_row(info);
    EXPECT_EQ(row.kind, "{\"type\":\"claude\"}");
    EXPECT_EQ(row.tags, "[\"a\",\"b\"]");
    auto back = sessions::from_session_row(row);
    EXPECT_EQ(back.id, info.id);
    EXPECT_EQ(back.mode, wire::SessionMode::Sdk);
    EXPECT_EQ(back.provider, wire::AgentProvider::OpenCode);
    EXPECT_EQ(back.tags, info.tags);
    EXPECT_EQ(back.team_id, info.team_id);
    EXPECT_TRUE(back.is_team_leader);

    for (const char* bad_tags : {"{}", "[1]", "not json", "[\"a\",null]"}) {
        row.tags = bad_tags;
        EXPECT_TRUE(sessions::from_session_row(row).tags.empty()) << bad_tags;
    }
    for (std::optional<std::string> kind : {std::optional<std::string>{}, std::optional<std::string>("garbage"),
                                            std::optional<std::string>("{\"type\":\"nope\"}")}) {
        row.kind = kind;
        EXPECT_EQ(sessions::from_session_row(row).kind.kind(), wire::TerminalKindKind::Claude);
    }
}

}  // namespace
}  // namespace velk::test
