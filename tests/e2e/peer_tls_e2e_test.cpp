// Daemons with a certificate speak TLS on their peer port too: two of them whose certificates
// verify form a cluster over wss and replicate a project, while a member whose certificate no
// trusted root vouches for is never handed the cluster token.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <array>
#include <memory>
#include <sstream>

#include "support/test_support.hpp"
#include "support/tls_cert.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "util/http.hpp"
#include "util/uuid.hpp"
#include "wire/json/reader.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;

// A client of a TLS daemon's /ws endpoint, trusting `root_pem`; authenticated on construction.
class TlsWsClient {
public:
    TlsWsClient(int port, const std::string& root_pem) {
        ctx_.add_certificate_authority(asio::buffer(root_pem));
        ctx_.set_verify_mode(asio::ssl::verify_peer);
        asio::ip::tcp::resolver resolver(io_);
        asio::connect(beast::get_lowest_layer(ws_), resolver.resolve("127.0.0.1", std::to_string(port)));
        timeval limit{30, 0};
        ::setsockopt(beast::get_lowest_layer(ws_).native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ws_.next_layer().handshake(asio::ssl::stream_base::client);
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
        send(R"({"type":"auth","token":")" + kTestToken + R"(","client_name":"tls-test"})");
        if (!next_of_type("auth_result")) throw std::runtime_error("no auth_result");
    }
    void send(const std::string& text) { ws_.write(asio::buffer(text)); }
    // The next text message of `type`; nothing when the daemon stays silent for 30 s.
    std::optional<std::string> next_of_type(const std::string& type) {
        try {
            for (;;) {
                beast::flat_buffer buffer;
                ws_.read(buffer);
                if (!ws_.got_text()) continue;
                std::string text = beast::buffers_to_string(buffer.data());
                if (json_field(text, "type") == type) return text;
            }
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

private:
    asio::io_context io_;
    asio::ssl::context ctx_{asio::ssl::context::tls_client};
    beast::websocket::stream<beast::ssl_stream<asio::ip::tcp::socket>> ws_{io_, ctx_};
};

struct Node {
    std::unique_ptr<TempDir> dir = std::make_unique<TempDir>();
    Uuid id = Uuid::new_v4();
    int peer_port = free_loopback_port();
    std::unique_ptr<VelkdProcess> process;
};

TEST(PeerTlsE2e, VerifiedMembersReplicateOverWssAndAnUnverifiableOneIsRefused) {
    const SelfSignedCert trusted = make_self_signed_cert();
    const SelfSignedCert stranger = make_self_signed_cert();  // the same names, but no root vouches for it
    TempDir shared;
    write_file(shared.path() / "roots.pem", trusted.cert_pem);

    std::array<Node, 3> nodes;  // a and b hold the trusted certificate, c the stranger's
    auto start = [&](Node& n, const SelfSignedCert& cert, const std::vector<int>& peers) {
        write_file(n.dir->path() / "cert.pem", cert.cert_pem);
        write_file(n.dir->path() / "key.pem", cert.key_pem);
        std::string list;
        for (int p : peers) list += std::string(list.empty() ? "" : ", ") + toml_quoted("127.0.0.1:" + std::to_string(p));
        VelkdProcess::Options options;
        options.binary = VELKD_TESTING_BINARY;  // trusts the test's root
        options.env["VELKD_TEST_TRUST_ROOTS"] = (shared.path() / "roots.pem").string();
        options.extra_config = "token = " + toml_quoted(kTestToken) + "\ntls_cert = " + toml_quoted((n.dir->path() / "cert.pem").string()) +
                               "\ntls_key = " + toml_quoted((n.dir->path() / "key.pem").string()) +
                               "\n[cluster]\nnode_id = " + toml_quoted(n.id.to_string()) +
                               "\npeer_port = " + std::to_string(n.peer_port) + "\ncluster_token = " + toml_quoted(kTestClusterToken) +
                               "\npeers = [" + list + "]\n";
        n.process = std::make_unique<VelkdProcess>(n.dir->path(), options);
        n.process->start();
    };
    Node& a = nodes[0];
    Node& b = nodes[1];
    Node& c = nodes[2];
    // c dials nobody: the only way in for it would be a's dial, which must refuse it.
    start(c, stranger, {});
    start(b, trusted, {a.peer_port});
    start(a, trusted, {b.peer_port, c.peer_port});

    auto https = http::build_http_client()
                     .timeout(10s)
                     .add_root_pem(trusted.cert_pem)
                     .add_root_pem(stranger.cert_pem)
                     .build();
    auto peers_connected = [&](const Node& n) {
        try {
            auto reply = https.get("https://127.0.0.1:" + std::to_string(n.process->port()) + "/metrics",
                                   {{"Authorization", "Bearer " + kTestToken}});
            std::istringstream in(reply.body);
            std::string line;
            while (std::getline(in, line))
                if (line.rfind("velk_cluster_peers_connected ", 0) == 0) return std::stoi(line.substr(29));
        } catch (const std::exception&) {
        }
        return -1;
    };
    ASSERT_TRUE(wait_until([&] { return peers_connected(a) == 1 && peers_connected(b) == 1; }, 90s))
        << a.process->stderr_text() << "\n---\n" << b.process->stderr_text();
    for (auto* n : {&a, &b})
        EXPECT_NE(n->process->stderr_text().find("cluster peer server started"), std::string::npos);
    EXPECT_NE(a.process->stderr_text().find("tls=true"), std::string::npos) << a.process->stderr_text();

    // A project made on a reaches b over the TLS link.
    const std::string name = "tls-replicated-project";
    {
        TlsWsClient client(a.process->port(), trusted.cert_pem);
        client.send(R"({"type":"create_project","name":)" + toml_quoted(name) + R"(,"working_dir":)" +
                    toml_quoted(a.dir->path().string()) + R"(,"run_as_users":{}})");
        ASSERT_TRUE(client.next_of_type("project_created"));
    }
    EXPECT_TRUE(wait_until([&] {
        TlsWsClient client(b.process->port(), trusted.cert_pem);
        client.send(R"({"type":"list_projects"})");
        auto reply = client.next_of_type("project_list");
        return reply && reply->find(toml_quoted(name)) != std::string::npos;
    }, 60s)) << b.process->stderr_text();

    // a refuses c's certificate before any hello, says so, and c never joins.
    const std::string c_addr = "127.0.0.1:" + std::to_string(c.peer_port);
    ASSERT_TRUE(wait_until([&] {
        return a.process->stderr_text().find("refusing peer: its TLS certificate cannot be verified addr=" + c_addr) !=
               std::string::npos;
    }, 60s)) << a.process->stderr_text();
    EXPECT_EQ(peers_connected(c), 0);
    EXPECT_EQ(peers_connected(a), 1);
    const std::string c_log = c.process->stderr_text();
    EXPECT_EQ(c_log.find("connected to peer"), std::string::npos) << c_log;
    for (auto* n : {&a, &b, &c}) EXPECT_EQ(n->process->stderr_text().find(kTestClusterToken), std::string::npos);
}

}  // namespace
}  // namespace velk::test
