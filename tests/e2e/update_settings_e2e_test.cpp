// The update requests that need no new executable, against a real velkd: the remote-update
// settings, where an update takes its manifest from, and the refused daemon upload.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdlib>

#include "support/file_server.hpp"
#include "support/held_process.hpp"
#include "support/test_support.hpp"
#include "support/tls_cert.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"

namespace velk::test {
namespace {

TEST(UpdateSettings, SavedAndUsedAsTheManifestSource) {
    TempDir dir;
    VelkdProcess::Options options;
    options.update_check = true;  // the settings of a config that names none
    options.extra_config = "token = \"" + kTestToken + "\"\n";
    VelkdProcess daemon(dir.path() / "install", options);
    daemon.start();
    ASSERT_TRUE(daemon.wait_healthy()) << daemon.stderr_text();
    WsTestClient client(daemon.port(), kTestToken);

    client.send_text(R"({"type":"get_remote_update_settings"})");
    auto defaults = client.next_of_type("remote_update_settings");
    ASSERT_TRUE(defaults);
    EXPECT_NE(defaults->find(R"("manifest_url":"https://pelora.dev/","channel":"semi-stable","token":null,"auto_check":true,"interval_secs":21600)"),
              std::string::npos)
        << *defaults;
    // The defaults sent back are stored as they are: the default address is on no former host.
    const std::string default_settings =
        R"({"manifest_url":"https://pelora.dev/","channel":"semi-stable","token":null,"auto_check":true,"interval_secs":21600})";
    client.send_text(R"({"type":"set_remote_update_settings","settings":)" + default_settings + "}");
    auto same = client.next_of_type("remote_update_settings");
    ASSERT_TRUE(same);
    EXPECT_NE(same->find(default_settings), std::string::npos) << *same;

    // The same release as the running daemon: nothing to update.
    FileServer server;
    server.put("/rel/manifest.json", R"({"version":"1.14.2","artifacts":[]})");
    const std::string settings = R"({"manifest_url":")" + server.url("/rel/") +
                                 R"(","channel":"semi-stable","token":"tok","auto_check":false,"interval_secs":600})";
    client.send_text(R"({"type":"set_remote_update_settings","settings":)" + settings + "}");
    auto saved = client.next_of_type("remote_update_settings");
    ASSERT_TRUE(saved);
    EXPECT_NE(saved->find(settings), std::string::npos) << *saved;
    const std::string config = read_file(daemon.config_path());
    EXPECT_NE(config.find("[update]"), std::string::npos) << config;
    EXPECT_NE(config.find(server.url("/rel/")), std::string::npos) << config;

    client.send_text(R"({"type":"cluster_self_update_from_url"})");
    auto ack = client.next_of_type("daemon_update_ack");
    ASSERT_TRUE(ack);
    EXPECT_EQ(json_field(*ack, "ok"), "true") << *ack;
    EXPECT_EQ(json_field(*ack, "message"), "All nodes already on v1.14.2 or newer.") << *ack;
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().back(), "GET /rel/manifest.json HTTP/1.1");
    EXPECT_EQ(server.authorizations().back(), "Bearer tok");

    // Without a cluster a relay names this node, whatever the id.
    client.send_text(R"({"type":"relay_daemon_self_update_from_url","target_node_id":"elsewhere","manifest_url":")" +
                     server.url("/rel/manifest.json") + "\"}");
    ack = client.next_of_type("daemon_update_ack");
    ASSERT_TRUE(ack);
    EXPECT_EQ(json_field(*ack, "node_id"), "elsewhere") << *ack;
    EXPECT_EQ(json_field(*ack, "ok"), "false") << *ack;
    EXPECT_EQ(json_field(*ack, "message"), "remote manifest (v1.14.2) has no daemon artifact for platform linux-x64") << *ack;

    client.send_text(R"({"type":"upload_daemon","data":"AAAA","checksum":"x"})");
    ack = client.next_of_type("daemon_update_ack");
    ASSERT_TRUE(ack);
    EXPECT_EQ(json_field(*ack, "ok"), "false") << *ack;
    EXPECT_NE(ack->find("use the manifest URL updater so daemon and CLI remain one release unit"), std::string::npos);

    client.send_text(R"({"type":"set_remote_update_settings","settings":{"manifest_url":"  "}})");
    ASSERT_TRUE(client.next_of_type("remote_update_settings"));
    client.send_text(R"({"type":"cluster_self_update_from_url","manifest_url":null})");
    ack = client.next_of_type("daemon_update_ack");
    ASSERT_TRUE(ack);
    EXPECT_EQ(json_field(*ack, "message"), "no manifest URL supplied and none configured in [update]") << *ack;
    EXPECT_TRUE(daemon.running());
}

// A URL on a former distribution host is stored on the current one (the reply carries it as
// sent), and a cleared URL stays cleared across a restart instead of turning into the default.
TEST(UpdateSettings, FormerHostsAreRewrittenAndAClearedUrlStaysCleared) {
    TempDir dir;
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\n";
    VelkdProcess daemon(dir.path() / "install", options);
    daemon.start();
    ASSERT_TRUE(daemon.wait_healthy()) << daemon.stderr_text();
    {
        WsTestClient client(daemon.port(), kTestToken);
        client.send_text(
            R"({"type":"set_remote_update_settings","settings":{"manifest_url":"https://DOWNLOAD.velk.dev:8443/releases?x=1"}})");
        auto saved = client.next_of_type("remote_update_settings");
        ASSERT_TRUE(saved);
        EXPECT_NE(saved->find(R"("manifest_url":"https://DOWNLOAD.velk.dev:8443/releases?x=1")"), std::string::npos) << *saved;
        EXPECT_NE(read_file(daemon.config_path()).find(R"(manifest_url = "https://download.pelora.dev:8443/releases?x=1")"),
                  std::string::npos)
            << read_file(daemon.config_path());
        client.send_text(R"({"type":"get_remote_update_settings"})");
        auto got = client.next_of_type("remote_update_settings");
        ASSERT_TRUE(got);
        EXPECT_NE(got->find(R"("manifest_url":"https://download.pelora.dev:8443/releases?x=1")"), std::string::npos) << *got;

        client.send_text(R"({"type":"set_remote_update_settings","settings":{"manifest_url":"https://elsewhere.example/velk.dev"}})");
        ASSERT_TRUE(client.next_of_type("remote_update_settings"));
        EXPECT_NE(read_file(daemon.config_path()).find(R"(manifest_url = "https://elsewhere.example/velk.dev")"),
                  std::string::npos);

        client.send_text(R"({"type":"set_remote_update_settings","settings":{"manifest_url":null,"auto_check":false}})");
        ASSERT_TRUE(client.next_of_type("remote_update_settings"));
    }
    ASSERT_EQ(daemon.stop(), 0);
    auto again = VelkdProcess::same_installation(daemon);
    again->start();
    ASSERT_TRUE(again->wait_healthy()) << again->stderr_text();
    WsTestClient client(again->port(), kTestToken);
    client.send_text(R"({"type":"get_remote_update_settings"})");
    auto got = client.next_of_type("remote_update_settings");
    ASSERT_TRUE(got);
    EXPECT_NE(got->find(R"("manifest_url":null,"channel":"semi-stable","token":null,"auto_check":false)"), std::string::npos)
        << *got;
    client.send_text(R"({"type":"cluster_self_update_from_url"})");
    auto ack = client.next_of_type("daemon_update_ack");
    ASSERT_TRUE(ack);
    EXPECT_EQ(json_field(*ack, "message"), "no manifest URL supplied and none configured in [update]") << *ack;
}

// At start a configured URL on a former host moves only once the current host has answered;
// here it cannot answer (plain http to a non-loopback host is refused before anything is sent).
TEST(UpdateSettings, FormerHostIsKeptWhenTheCurrentOneDoesNotAnswer) {
    TempDir dir;
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\n\n[update]\nmanifest_url = \"http://download.velk.dev/rel\"\n"
                           "auto_check = false\n";
    VelkdProcess daemon(dir.path() / "install", options);
    daemon.start();
    ASSERT_TRUE(daemon.wait_healthy()) << daemon.stderr_text();
    ASSERT_TRUE(wait_until([&] {
        return daemon.stderr_text().find("Pelora update host did not answer; keeping the current update endpoint") !=
               std::string::npos;
    }, std::chrono::seconds(30)))
        << daemon.stderr_text();
    EXPECT_NE(daemon.stderr_text().find("http://download.pelora.dev/rel/manifest.json"), std::string::npos);
    EXPECT_NE(read_file(daemon.config_path()).find(R"(manifest_url = "http://download.velk.dev/rel")"), std::string::npos);
    EXPECT_EQ(daemon.stderr_text().find("moved the update endpoint"), std::string::npos);
}

// An HTTPS file server on loopback: openssl's own, serving the files of `root`.
class TlsFileServer {
public:
    TlsFileServer(const std::filesystem::path& root, const std::filesystem::path& cert, const std::filesystem::path& key)
        : port_(free_loopback_port()), pid_file_(root.parent_path() / "s_server.pid") {
        const std::string command = "cd '" + root.string() + "' && { openssl s_server -quiet -WWW -accept 127.0.0.1:" +
                                    std::to_string(port_) + " -cert '" + cert.string() + "' -key '" + key.string() +
                                    "' </dev/null >/dev/null 2>&1 & echo $! > '" + pid_file_.string() + "'; }";
        if (std::system(command.c_str()) != 0) return;
        wait_until([&] {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<std::uint16_t>(port_));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            ::close(fd);
            return up;
        }, std::chrono::seconds(30));
        // The shell that started it is gone: it is not this process's child to stop.
        try {
            server_ = HeldProcess(static_cast<pid_t>(std::stol(read_file(pid_file_))),
                                  "-accept 127.0.0.1:" + std::to_string(port_) + " ");
        } catch (const std::exception&) {
        }
    }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

private:
    int port_;
    std::filesystem::path pid_file_;
    HeldProcess server_;
};

// A manifest over HTTPS is fetched only from a host whose certificate the daemon trusts. The
// shipped daemon takes no trust from its environment: only the test build reads the test's root.
TEST(UpdateSettings, HttpsManifestNeedsATrustedCertificate) {
    TempDir dir;
    const auto cert = make_self_signed_cert();
    write_file(dir.path() / "cert.pem", cert.cert_pem);
    write_file(dir.path() / "key.pem", cert.key_pem);
    std::filesystem::create_directories(dir.path() / "www");
    write_file(dir.path() / "www" / "manifest.json", R"({"version":"1.14.2","artifacts":[]})");
    TlsFileServer server(dir.path() / "www", dir.path() / "cert.pem", dir.path() / "key.pem");
    const std::string url = server.url("/manifest.json");

    for (bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "trusted" : "untrusted");
        VelkdProcess::Options options;
        options.extra_config = "token = \"" + kTestToken + "\"\n";
        options.env["VELKD_TEST_TRUST_ROOTS"] = (dir.path() / "cert.pem").string();
        if (trusted) options.binary = VELKD_TESTING_BINARY;
        VelkdProcess daemon(dir.path() / (trusted ? "trusting" : "strict"), options);
        daemon.start();
        ASSERT_TRUE(daemon.wait_healthy()) << daemon.stderr_text();
        WsTestClient client(daemon.port(), kTestToken);
        client.send_text(R"({"type":"cluster_self_update_from_url","manifest_url":")" + url + "\"}");
        auto ack = client.next_of_type("daemon_update_ack", std::chrono::seconds(60));
        ASSERT_TRUE(ack) << daemon.stderr_text();
        if (trusted) {
            EXPECT_EQ(json_field(*ack, "ok"), "true") << *ack;
            EXPECT_EQ(json_field(*ack, "message"), "All nodes already on v1.14.2 or newer.") << *ack;
        } else {
            EXPECT_EQ(json_field(*ack, "ok"), "false") << *ack;
            EXPECT_NE(ack->find(url), std::string::npos) << *ack;
        }
        EXPECT_TRUE(daemon.running());
    }
}

}  // namespace
}  // namespace velk::test
