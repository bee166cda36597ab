// The update requests that need no new executable, against a real velkd: the remote-update
// settings, where an update takes its manifest from, and the refused daemon upload.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "support/daemon_fixture.hpp"
#include "support/file_server.hpp"
#include "support/held_process.hpp"
#include "support/test_support.hpp"
#include "support/tls_cert.hpp"
#include "support/typed_client.hpp"

namespace velk::test {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;

wire::RemoteUpdateSettings update_settings(std::optional<std::string> manifest_url,
                                           std::optional<std::string> token = {}, bool auto_check = true,
                                           std::uint64_t interval_secs = 21600) {
    wire::RemoteUpdateSettings s;
    s.manifest_url = std::move(manifest_url);
    s.token = std::move(token);
    s.auto_check = auto_check;
    s.interval_secs = interval_secs;
    return s;
}

void expect_settings(const wire::RemoteUpdateSettings& got, const wire::RemoteUpdateSettings& want) {
    EXPECT_EQ(got.manifest_url, want.manifest_url);
    EXPECT_EQ(got.channel, want.channel);
    EXPECT_EQ(got.token, want.token);
    EXPECT_EQ(got.auto_check, want.auto_check);
    EXPECT_EQ(got.interval_secs, want.interval_secs);
}

class UpdateSettings : public DaemonTest {
protected:
    // A daemon with the test token in the installation `installation` below the test's folder.
    void start(VelkdProcess::Options options = {}, const std::string& installation = "install") {
        options.extra_config = "token = \"" + kTestToken + "\"\n" + options.extra_config;
        start_daemon(std::move(options), installation);
    }
    static wire::RemoteUpdateSettings stored(TypedClient& client) {
        auto reply = client.next<sm::RemoteUpdateSettings>();
        EXPECT_TRUE(reply) << "no remote_update_settings";
        return reply ? reply->settings : wire::RemoteUpdateSettings{};
    }
    static void save(TypedClient& client, wire::RemoteUpdateSettings settings) {
        client.send(cm::SetRemoteUpdateSettings{std::move(settings)});
    }
    static sm::DaemonUpdateAck acked(TypedClient& client,
                                     std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        auto ack = client.next<sm::DaemonUpdateAck>({}, deadline);
        EXPECT_TRUE(ack) << "no daemon_update_ack";
        return ack.value_or(sm::DaemonUpdateAck{});
    }
    static void update_from(TypedClient& client, std::optional<std::string> manifest_url) {
        cm::ClusterSelfUpdateFromUrl m;
        m.manifest_url = std::move(manifest_url);
        client.send(m);
    }
};

const wire::ClientMessage kGetSettings{wire::ClientMessage::Kind::GetRemoteUpdateSettings};

TEST_F(UpdateSettings, SavedAndUsedAsTheManifestSource) {
    VelkdProcess::Options options;
    options.update_check = true;  // the settings of a config that names none
    start(options);
    TypedClient client(daemon->port(), kTestToken);

    client.send(kGetSettings);
    const auto defaults = update_settings("https://pelora.dev/");
    expect_settings(stored(client), defaults);
    // The defaults sent back are stored as they are: the default address is on no former host.
    save(client, defaults);
    expect_settings(stored(client), defaults);

    // The same release as the running daemon: nothing to update.
    FileServer server;
    server.put("/rel/manifest.json", R"({"version":"1.14.2","artifacts":[]})");
    const auto settings = update_settings(server.url("/rel/"), "tok", false, 600);
    save(client, settings);
    expect_settings(stored(client), settings);
    const std::string config = read_file(daemon->config_path());
    EXPECT_NE(config.find("[update]"), std::string::npos) << config;
    EXPECT_NE(config.find(server.url("/rel/")), std::string::npos) << config;

    update_from(client, std::nullopt);
    auto ack = acked(client);
    EXPECT_TRUE(ack.ok);
    EXPECT_EQ(ack.message, "All nodes already on v1.14.2 or newer.");
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().back(), "GET /rel/manifest.json HTTP/1.1");
    EXPECT_EQ(server.authorizations().back(), "Bearer tok");

    // Without a cluster a relay names this node, whatever the id.
    cm::RelayDaemonSelfUpdateFromUrl relay;
    relay.target_node_id = "elsewhere";
    relay.manifest_url = server.url("/rel/manifest.json");
    client.send(relay);
    ack = acked(client);
    EXPECT_EQ(ack.node_id, "elsewhere");
    EXPECT_FALSE(ack.ok);
    EXPECT_EQ(ack.message, "remote manifest (v1.14.2) has no daemon artifact for platform linux-x64");

    client.send(cm::UploadDaemon{"AAAA", "x"});
    ack = acked(client);
    EXPECT_FALSE(ack.ok);
    EXPECT_NE(ack.message.find("use the manifest URL updater so daemon and CLI remain one release unit"),
              std::string::npos)
        << ack.message;

    save(client, update_settings("  "));
    stored(client);
    update_from(client, std::nullopt);
    EXPECT_EQ(acked(client).message, "no manifest URL supplied and none configured in [update]");
    EXPECT_TRUE(daemon->running());
}

// A URL on a former distribution host is stored on the current one (the reply carries it as
// sent), and a cleared URL stays cleared across a restart instead of turning into the default.
TEST_F(UpdateSettings, FormerHostsAreRewrittenAndAClearedUrlStaysCleared) {
    start();
    {
        TypedClient client(daemon->port(), kTestToken);
        save(client, update_settings("https://DOWNLOAD.velk.dev:8443/releases?x=1"));
        EXPECT_EQ(stored(client).manifest_url, "https://DOWNLOAD.velk.dev:8443/releases?x=1");
        EXPECT_NE(
            read_file(daemon->config_path()).find(R"(manifest_url = "https://download.pelora.dev:8443/releases?x=1")"),
            std::string::npos)
            << read_file(daemon->config_path());
        client.send(kGetSettings);
        EXPECT_EQ(stored(client).manifest_url, "https://download.pelora.dev:8443/releases?x=1");

        save(client, update_settings("https://elsewhere.example/velk.dev"));
        stored(client);
        EXPECT_NE(read_file(daemon->config_path()).find(R"(manifest_url = "https://elsewhere.example/velk.dev")"),
                  std::string::npos);

        save(client, update_settings(std::nullopt, std::nullopt, false));
        stored(client);
    }
    ASSERT_EQ(daemon->stop(), 0);
    restart_daemon();
    TypedClient client(daemon->port(), kTestToken);
    client.send(kGetSettings);
    expect_settings(stored(client), update_settings(std::nullopt, std::nullopt, false));
    update_from(client, std::nullopt);
    EXPECT_EQ(acked(client).message, "no manifest URL supplied and none configured in [update]");
}

// At start a configured URL on a former host moves only once the current host has answered;
// here it cannot answer (plain http to a non-loopback host is refused before anything is sent).
TEST_F(UpdateSettings, FormerHostIsKeptWhenTheCurrentOneDoesNotAnswer) {
    VelkdProcess::Options options;
    options.extra_config = "\n[update]\nmanifest_url = \"http://download.velk.dev/rel\"\nauto_check = false\n";
    start(options);
    ASSERT_TRUE(wait_until(
        [&] {
            return daemon->stderr_text().find(
                       "Pelora update host did not answer; keeping the current update endpoint") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << daemon->stderr_text();
    EXPECT_NE(daemon->stderr_text().find("http://download.pelora.dev/rel/manifest.json"), std::string::npos);
    EXPECT_NE(read_file(daemon->config_path()).find(R"(manifest_url = "http://download.velk.dev/rel")"),
              std::string::npos);
    EXPECT_EQ(daemon->stderr_text().find("moved the update endpoint"), std::string::npos);
}

// An HTTPS file server on loopback: openssl's own, serving the files of `root`.
class TlsFileServer {
public:
    TlsFileServer(const std::filesystem::path& root, const std::filesystem::path& cert,
                  const std::filesystem::path& key)
        : port_(free_loopback_port()), pid_file_(root.parent_path() / "s_server.pid") {
        const std::string command = "cd '" + root.string() +
                                    "' && { openssl s_server -quiet -WWW -accept 127.0.0.1:" + std::to_string(port_) +
                                    " -cert '" + cert.string() + "' -key '" + key.string() +
                                    "' </dev/null >/dev/null 2>&1 & echo $! > '" + pid_file_.string() + "'; }";
        if (std::system(command.c_str()) != 0) return;
        wait_until(
            [&] {
                int fd = ::socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in addr{};
                addr.sin_family = AF_INET;
                addr.sin_port = htons(static_cast<std::uint16_t>(port_));
                addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
                ::close(fd);
                return up;
            },
            std::chrono::seconds(30));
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
TEST_F(UpdateSettings, HttpsManifestNeedsATrustedCertificate) {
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
        options.env["VELKD_TEST_TRUST_ROOTS"] = (dir.path() / "cert.pem").string();
        if (trusted) options.binary = VELKD_TESTING_BINARY;
        start(options, trusted ? "trusting" : "strict");
        TypedClient client(daemon->port(), kTestToken);
        update_from(client, url);
        auto ack = acked(client, std::chrono::seconds(60));
        if (trusted) {
            EXPECT_TRUE(ack.ok);
            EXPECT_EQ(ack.message, "All nodes already on v1.14.2 or newer.");
        } else {
            EXPECT_FALSE(ack.ok);
            EXPECT_NE(ack.message.find(url), std::string::npos) << ack.message;
        }
        EXPECT_TRUE(daemon->running());
    }
}

}  // namespace
}  // namespace velk::test
