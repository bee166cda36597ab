// TLS switched on for one member through another, on three real velkd processes and the real
// velk tool: A asks B, B runs `velk cert`, which has Tailscale issue the certificate for B's
// tailnet name (a stand-in of the tailscale program, which cannot run here, hands out one the
// members trust) and points B's config.toml at it; B answers and restarts serving TLS, and its
// peers and clients reach it again over TLS.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "support/cluster_fixture.hpp"
#include "support/daemon_fixture.hpp"
#include "support/held_process.hpp"
#include "support/tls_cert.hpp"
#include "support/tls_ws_client.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "util/http.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using namespace std::chrono_literals;

// Answers `status --json` with B's tailnet name and `cert --cert-file F --key-file K NAME` for
// that name with the prepared pair, as the tailscale program does with its own.
std::string tailscale_stand_in(const fs::path& issued) {
    return "#!/bin/sh\n"
           "case \"$1\" in\n"
           "status) echo '{\"Self\":{\"DNSName\":\"b.tail.example.\"}}' ;;\n"
           "cert) shift\n"
           "  while [ $# -gt 1 ]; do case \"$1\" in --cert-file) c=$2; shift 2 ;; --key-file) k=$2; shift 2 ;; *) "
           "shift ;; esac; done\n"
           "  [ \"$1\" = b.tail.example ] || { echo \"no certificate for $1\" >&2; exit 1; }\n"
           "  cp '" +
           (issued / "cert.pem").string() + "' \"$c\" && cp '" + (issued / "key.pem").string() +
           "' \"$k\" ;;\n"
           "*) exit 2 ;;\n"
           "esac\n";
}

// A pair issued for `names`, put in `tools` beside a tailscale stand-in that hands it out.
SelfSignedCert issuing_stand_in(const fs::path& tools, const std::string& names) {
    auto issued = make_self_signed_cert(names);
    write_file(tools / "cert.pem", issued.cert_pem);
    write_file(tools / "key.pem", issued.key_pem);
    write_file(tools / "tailscale", tailscale_stand_in(tools));
    fs::permissions(tools / "tailscale", fs::perms::owner_all);
    return issued;
}

// Whether a process other than `first` holds the lock of `daemon`'s installation and answers
// /health on its port over TLS, within 90 s; `restarted` holds that process (which nothing else
// stops, and which ends with it).
bool serves_tls_anew(const VelkdProcess& daemon, pid_t first, const std::string& root_pem, HeldProcess& restarted) {
    return await_replacement(
        daemon, first, restarted,
        [&] {
            auto https = http::build_http_client().timeout(10s).add_root_pem(root_pem).build();
            return https.get("https://127.0.0.1:" + std::to_string(daemon.port()) + "/health").body == "ok";
        },
        90s);
}

TEST(TlsEnablementE2e, TlsSwitchedOnForAMemberThroughAnotherServesItsPeersAndClients) {
    TempDir tools;
    // Issued for the name and for the addresses B is dialled and reached at.
    const auto issued = issuing_stand_in(tools.path(), "DNS:b.tail.example,IP:127.0.0.1,IP:127.0.0.3");

    TestCluster::Options o;
    o.token = kTestToken;
    o.cluster_token = kTestClusterToken;
    o.env["SSL_CERT_FILE"] = (tools.path() / "cert.pem").string();
    TestCluster cluster(o);
    const char* path = std::getenv("PATH");
    cluster.start(2);
    cluster.start(1, {{"PATH", tools.path().string() + ":" + (path ? path : "/usr/bin:/bin")}});
    cluster.start(0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(cluster.wait_healthy(i));
    ASSERT_TRUE(cluster.wait_linked());
    const pid_t first_b = cluster.process(1).pid();
    HeldProcess restarted;

    const std::string b = cluster.node(1).id.to_string();
    auto a = cluster.typed_client(0);
    a->send(cm::RelayEnableTls{b, std::nullopt});
    auto ack = a->next<sm::TlsSetupAck>({}, 120s);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->node_id, b);
    ASSERT_TRUE(ack->ok) << ack->message;
    EXPECT_EQ(ack->message, "certificate provisioned, restarting");

    // B runs anew, configured with the certificate, and answers over TLS only.
    ASSERT_TRUE(serves_tls_anew(cluster.process(1), first_b, issued.cert_pem, restarted))
        << "B did not come back serving TLS\n"
        << read_file(cluster.process(1).config_path()) << "\n"
        << read_file(cluster.process(1).data_dir() / "velkd.log");
    const std::string config = read_file(cluster.process(1).config_path());
    const fs::path tls_dir = cluster.process(1).config_path().parent_path() / "tls";
    EXPECT_NE(config.find("tls_cert = " + toml_quoted((tls_dir / "b.tail.example.crt").string())), std::string::npos)
        << config;
    EXPECT_NE(config.find("tls_key = " + toml_quoted((tls_dir / "b.tail.example.key").string())), std::string::npos)
        << config;
    EXPECT_EQ(fs::status(tls_dir / "b.tail.example.key").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_ANY_THROW(http_get(cluster.process(1).port(), "/health"));

    // Its peers link to it again; a client over TLS sees it secured and linked to both.
    auto https = http::build_http_client().timeout(10s).add_root_pem(issued.cert_pem).build();
    const std::string b_url = "https://127.0.0.1:" + std::to_string(cluster.process(1).port());
    auto b_peers = [&] {
        try {
            auto metrics = https.get(b_url + "/metrics", {{"Authorization", "Bearer " + kTestToken}});
            std::istringstream in(metrics.body);
            for (std::string line; std::getline(in, line);)
                if (line.rfind("velk_cluster_peers_connected ", 0) == 0) return std::stoi(line.substr(29));
        } catch (const std::exception&) {
        }
        return -1;
    };
    EXPECT_TRUE(wait_until(
        [&] { return b_peers() == 2 && cluster.peers_connected(0) == 2 && cluster.peers_connected(2) == 2; }, 90s))
        << b_peers() << " " << cluster.peers_connected(0) << " " << cluster.peers_connected(2);
    const wire::ClientMessage cluster_status(wire::ClientMessage::Kind::ClusterStatus);
    TlsWsClient client(cluster.process(1).port(), issued.cert_pem, kTestToken);
    client.send(cluster_status);
    auto status = client.next<sm::ClusterStatus>();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->cluster.tls_enabled) << wire::serialize_server_message(*status);
    EXPECT_EQ(std::count_if(status->cluster.peers.begin(), status->cluster.peers.end(),
                            [](const wire::NodeInfo& peer) { return peer.connected; }),
              2)
        << wire::serialize_server_message(*status);
    // And A lists it as secured.
    a = cluster.typed_client(0);
    a->send(cluster_status);
    auto seen = a->next<sm::ClusterStatus>({}, 30s);
    ASSERT_TRUE(seen);
    bool b_secured = false;
    for (const auto& peer : seen->cluster.peers)
        if (peer.id.to_string() == b) b_secured = peer.tls_enabled;
    EXPECT_TRUE(b_secured) << wire::serialize_server_message(*seen);
}

// Settings the daemon saves while `velk cert` edits config.toml neither drop the certificate nor
// are dropped by it: the daemon comes back serving TLS with the last settings it acknowledged.
TEST(TlsEnablementE2e, SettingsSavedWhileTheCertificateIsSetUpAreKeptWithIt) {
    TempDir tools;
    const auto issued = issuing_stand_in(tools.path(), "DNS:b.tail.example,IP:127.0.0.1");
    TempDir dir;
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\n";
    options.cluster_section = false;
    const char* path = std::getenv("PATH");
    options.env["PATH"] = tools.path().string() + ":" + (path ? path : "/usr/bin:/bin");
    const auto started = start_healthy(dir.path(), options);
    VelkdProcess& daemon = *started;
    HeldProcess restarted;

    // The settings are saved again and again until the certificate is set up, so that saves
    // land while the tool reads and writes the file.
    std::atomic<bool> set_up{false};
    std::atomic<int> acknowledged{-1};
    std::thread saver([&] {
        try {
            TypedClient c(daemon.port(), kTestToken);
            cm::SetNotesSettings save;
            save.endpoint = "http://127.0.0.1:9";
            save.region = "r";
            save.sync_interval_secs = 120;
            for (int i = 0; !set_up; ++i) {
                save.bucket = "saved-" + std::to_string(i);
                c.send(save);
                if (!c.next<sm::NotesSettings>({}, 30s)) return;
                acknowledged = i;
            }
        } catch (const std::exception&) {
            // the restart ended the connection
        }
    });
    // The set-up starts once a save has been answered: under load the tool can finish before the
    // saver's first answer, and then no save would be known to be kept.
    const bool saving = wait_until([&] { return acknowledged >= 0; }, 60s);
    std::optional<sm::TlsSetupAck> ack;
    if (saving) {
        TypedClient client(daemon.port(), kTestToken);
        client.send(cm::RelayEnableTls{"this node", std::nullopt});
        ack = client.next<sm::TlsSetupAck>({}, 120s);
    }
    set_up = true;
    saver.join();
    ASSERT_TRUE(saving) << "no settings save was answered";
    ASSERT_TRUE(ack);
    ASSERT_TRUE(ack->ok) << ack->message;
    ASSERT_GE(acknowledged, 0);

    EXPECT_TRUE(serves_tls_anew(daemon, daemon.pid(), issued.cert_pem, restarted)) << read_file(daemon.config_path());
    const std::string config = read_file(daemon.config_path());
    EXPECT_NE(config.find("tls_cert = "), std::string::npos) << config;
    // A save the restart cut off before its answer may be there too.
    const auto bucket = config.find("bucket = \"saved-");
    ASSERT_NE(bucket, std::string::npos) << config;
    EXPECT_GE(std::stoi(config.substr(bucket + 16)), acknowledged) << config;
}

// The command alone: a config.toml that named another certificate names the new one, every other
// line as it was; when Tailscale refuses or hands out a pair that does not load, nothing changes
// and the command says why.
TEST(VelkCert, ConfiguresTheIssuedPairOnlyWhenItLoads) {
    TempDir dir;
    const auto good = make_self_signed_cert("DNS:box.tail.example");
    const auto other = make_self_signed_cert("DNS:box.tail.example");
    write_file(dir.path() / "cert.pem", good.cert_pem);
    write_file(dir.path() / "key.pem", good.key_pem);
    write_file(dir.path() / "stray.pem", other.key_pem);
    write_file(dir.path() / "tailscale", tailscale_stand_in(dir.path()));
    fs::permissions(dir.path() / "tailscale", fs::perms::owner_all);
    const fs::path config = dir.path() / "config.toml";
    const std::string before =
        "token = \"t\"\ntls_cert = \"/old/cert.pem\"\nport = 9178\ntls_key = \"/old/key.pem\"\n\n[cluster]\npeers = "
        "[]\n";
    const std::string velk = (fs::path(VELKD_BINARY).parent_path() / "velk").string();
    auto run = [&](const std::string& args) {
        const std::string command = "PATH='" + dir.path().string() + "':/usr/bin:/bin '" + velk + "' cert --config '" +
                                    config.string() + "' " + args + " > '" + (dir.path() / "out").string() + "' 2>&1";
        const int status = std::system(command.c_str());
        return std::pair{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir.path() / "out")};
    };

    struct Case {
        std::string args;
        std::string key;  // the key the stand-in hands out
        std::string says;
    } failures[] = {
        {"--name other.tail.example", "key.pem",
         "tailscale cert failed (exit 1): no certificate for other.tail.example"},
        {"--name b.tail.example", "stray.pem", "no usable certificate and key"},
        {"--name ../b", "key.pem", "not a host name: ../b"},
    };
    for (const auto& c : failures) {
        write_file(config, before);
        write_file(dir.path() / "tailscale", tailscale_stand_in(dir.path()));
        if (c.key != "key.pem") write_file(dir.path() / "key.pem", read_file(dir.path() / c.key));
        const auto [status, out] = run(c.args);
        EXPECT_EQ(status, 1) << c.args << ": " << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
        EXPECT_EQ(read_file(config), before) << c.args;
        write_file(dir.path() / "key.pem", good.key_pem);
    }

    write_file(config, before);
    const auto [status, out] = run("");
    EXPECT_EQ(status, 0) << out;
    const fs::path tls = dir.path() / "tls";
    EXPECT_EQ(read_file(config), "tls_cert = " + toml_quoted((tls / "b.tail.example.crt").string()) +
                                     "\ntls_key = " + toml_quoted((tls / "b.tail.example.key").string()) +
                                     "\ntoken = \"t\"\nport = 9178\n\n[cluster]\npeers = []\n");
    EXPECT_EQ(read_file(tls / "b.tail.example.crt"), good.cert_pem);
}

}  // namespace
}  // namespace velk::test
