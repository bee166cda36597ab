// The daemon runs as root, and every account of the host reaches its client port from the same
// loopback address. Another account's bad tokens block that account alone; and while the daemon
// is down, an account that listens on its port is handed no token by the velk tool, nor by an
// adoption of that daemon.
#include <gtest/gtest.h>

#include "support/daemon_fixture.hpp"
#include "support/local_account.hpp"
#include "support/taken_port.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LocalAccountsE2e : public DaemonTest {
protected:
    void SetUp() override {
        std::string why;
        other_ = LocalAccount::create("la", why);
        if (!other_) GTEST_SKIP() << why;
    }
    void TearDown() override {
        DaemonTest::TearDown();
        daemon.reset();
        other_.reset();
    }

    std::unique_ptr<LocalAccount> other_;
};

// Whether a new connection from this process logs in with `token`, or is closed unanswered as
// a blocked source is.
bool logs_in(int port, const std::string& token) {
    WsTestClient c(port, Scripted{});
    wire::client_message::Auth auth;
    auth.token = token;
    c.send_text(wire::serialize_client_message(wire::ClientMessage(auth)));
    const auto m = c.read(30s);
    if (!m.is_text()) return false;
    const auto reply = decode_strictly(m.data);
    const auto* result = reply ? reply->get_if<wire::server_message::AuthResult>() : nullptr;
    return result && result->success;
}

TEST_F(LocalAccountsE2e, AnotherAccountsBadTokensBlockThatAccountAlone) {
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\n";
    options.cluster_section = false;
    start_daemon(options);
    const int port = daemon->port();

    // Ten guesses, each from a socket of the other account.
    const int refused = other_->run_as([port] {
        int n = 0;
        for (int i = 0; i < 10; ++i) {
            WsTestClient c(port, Scripted{});
            if (json_member(c.auth("a-guess"), "success") == "false") ++n;
        }
        return n;
    });
    ASSERT_EQ(refused, 10);
    EXPECT_TRUE(wait_until(
        [&] { return daemon->stderr_text().find("auth rate limit reached - IP now blocked") != std::string::npos; }));

    // That account is blocked now, the right token notwithstanding.
    EXPECT_EQ(other_->run_as([port] { return logs_in(port, kTestToken) ? 1 : 0; }), 0);
    // The daemon's own account is not: on /ws, and at the bearer routes the limiter also guards.
    EXPECT_TRUE(logs_in(port, kTestToken));
    EXPECT_EQ(http_request(port, "GET", "/metrics", {{"Authorization", "Bearer " + kTestToken}}).status, 200);
}

TEST_F(LocalAccountsE2e, TheToolHandsItsTokenToNoListenerOfAnotherAccount) {
    // The daemon is down: the other account listens on its port and answers the upgrade as the
    // daemon would, then keeps what the tool sends.
    const int port = free_loopback_port();
    TakenPort taken(*other_, port, 1);
    ASSERT_TRUE(taken.listening()) << "the other account could not listen on port " << port;

    const fs::path in = dir.path() / "in.jsonl", out = dir.path() / "out.jsonl";
    write_file(in,
               R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"velk_list_context","arguments":{}}})"
               "\n");
    const auto tool = fs::path(VELKD_BINARY).parent_path() / "velk";
    const std::string command = "env VELK_CHAT_ID=" + Uuid::new_v4().to_string() +
                                " VELK_DAEMON_SOCKET=127.0.0.1:" + std::to_string(port) + " VELK_TOKEN=" + kTestToken +
                                " '" + tool.string() + "' chat mcp < '" + in.string() + "' > '" + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    const auto heard = taken.heard();

    EXPECT_EQ(heard.upgrades, 1);
    EXPECT_EQ(heard.first_frames.find(kTestToken), std::string::npos)
        << "the listener was handed the token: " << heard.first_frames;
    const auto line = read_file(out);
    EXPECT_NE(line.find("refusing to send the token to 127.0.0.1:" + std::to_string(port) +
                        ": it is listened on by account '" + other_->name() + "'"),
              std::string::npos)
        << line;
}

// Nor does an adoption hand the node's token, or the cluster's after it, to such a listener.
TEST_F(LocalAccountsE2e, AnAdoptionHandsNoTokenToAListenerOfAnotherAccount) {
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\n";
    start_daemon(options);
    const int port = free_loopback_port();
    TakenPort taken(*other_, port, 1);
    ASSERT_TRUE(taken.listening()) << "the other account could not listen on port " << port;
    wire::client_message::AdoptNode adopt;
    adopt.remote_ip = "127.0.0.1";
    adopt.remote_port = static_cast<std::uint16_t>(port);
    adopt.auth_credential = "the-adopted-nodes-token";
    adopt.cluster_token = "the-cluster-secret";
    adopt.our_advertise_address = "127.0.0.1:1";
    TypedClient client(daemon->port(), kTestToken);
    client.send(adopt);
    const auto reply = client.next<wire::server_message::ClusterActionAck>({}, 120s);
    ASSERT_TRUE(reply) << daemon->stderr_text();
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->message.rfind("refusing to send the node's token to 127.0.0.1:" + std::to_string(port) +
                                       ": it is listened on by account '" + other_->name() + "'",
                                   0),
              0u)
        << reply->message;
    const auto heard = taken.heard();
    EXPECT_EQ(heard.upgrades, 1);
    for (const char* secret : {"the-adopted-nodes-token", "the-cluster-secret"})
        EXPECT_EQ(heard.first_frames.find(secret), std::string::npos) << heard.first_frames;
}

}  // namespace
}  // namespace velk::test
