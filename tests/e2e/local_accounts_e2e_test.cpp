// The daemon runs as root, and every account of the host reaches its client port from the same
// loopback address. Another account's bad tokens block that account alone; and while the daemon
// is down, an account that listens on its port is handed no token by the velk tool.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/daemon_fixture.hpp"
#include "support/local_account.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "util/base64.hpp"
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
    EXPECT_TRUE(wait_until([&] { return daemon->stderr_text().find("auth rate limit reached - IP now blocked") != std::string::npos; }));

    // That account is blocked now, the right token notwithstanding.
    EXPECT_EQ(other_->run_as([port] { return logs_in(port, kTestToken) ? 1 : 0; }), 0);
    // The daemon's own account is not: on /ws, and at the bearer routes the limiter also guards.
    EXPECT_TRUE(logs_in(port, kTestToken));
    EXPECT_EQ(http_request(port, "GET", "/metrics", {{"Authorization", "Bearer " + kTestToken}}).status, 200);
}

// The handshake key's answer (RFC 6455).
std::string websocket_accept(const std::string& key) {
    const std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    return base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof(digest)));
}

// What arrives on `fd` within a few seconds of quiet, until its end.
std::string read_until_quiet(int fd) {
    std::string got;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return got;
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n <= 0) return got;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

// The payload of the first client frame in `bytes` (masked, as a client sends it).
std::string first_frame_payload(const std::string& bytes) {
    if (bytes.size() < 2) return {};
    std::size_t at = 2;
    std::uint64_t length = static_cast<unsigned char>(bytes[1]) & 0x7F;
    const int extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (bytes.size() < at + extra) return {};
    if (extra) {
        length = 0;
        for (int i = 0; i < extra; ++i) length = length << 8 | static_cast<unsigned char>(bytes[at + i]);
        at += extra;
    }
    if (bytes.size() < at + 4) return {};
    const std::string mask = bytes.substr(at, 4);
    at += 4;
    std::string payload = bytes.substr(at, length);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    return payload;
}

TEST_F(LocalAccountsE2e, TheToolHandsItsTokenToNoListenerOfAnotherAccount) {
    // The daemon is down: the other account listens on its port and answers the upgrade as the
    // daemon would, then keeps what the tool sends.
    const int port = free_loopback_port();
    int ready[2], caught[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(caught), 0);
    std::thread squatter([&] {
        other_->run_as([&] {
            const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
            const int on = 1;
            ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
            sockaddr_in at{};
            at.sin_family = AF_INET;
            at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            at.sin_port = htons(static_cast<std::uint16_t>(port));
            const char up = ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof(at)) == 0 && ::listen(listener, 4) == 0;
            if (::write(ready[1], &up, 1) != 1 || !up) return 1;
            const int conn = ::accept(listener, nullptr, nullptr);
            if (conn < 0) return 2;
            std::string head;
            char c;
            while (head.find("\r\n\r\n") == std::string::npos && ::read(conn, &c, 1) == 1) head += c;
            const auto key_at = head.find("Sec-WebSocket-Key: ");
            if (key_at == std::string::npos) return 3;
            const auto key = head.substr(key_at + 19, head.find("\r\n", key_at) - key_at - 19);
            const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                       "Sec-WebSocket-Accept: " + websocket_accept(key) + "\r\n\r\n";
            if (::write(conn, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return 4;
            const auto payload = first_frame_payload(read_until_quiet(conn));
            return ::write(caught[1], payload.data(), payload.size()) == static_cast<ssize_t>(payload.size()) ? 0 : 5;
        });
        ::close(caught[1]);
    });
    char up = 0;
    ASSERT_EQ(::read(ready[0], &up, 1), 1);
    ASSERT_TRUE(up) << "the other account could not listen on port " << port;

    const fs::path in = dir.path() / "in.jsonl", out = dir.path() / "out.jsonl";
    write_file(in, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"velk_list_context","arguments":{}}})"
                   "\n");
    const auto tool = fs::path(VELKD_BINARY).parent_path() / "velk";
    const std::string command = "env VELK_CHAT_ID=" + Uuid::new_v4().to_string() + " VELK_DAEMON_SOCKET=127.0.0.1:" +
                                std::to_string(port) + " VELK_TOKEN=" + kTestToken + " '" + tool.string() +
                                "' chat mcp < '" + in.string() + "' > '" + out.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::string taken;
    char buf[4096];
    for (ssize_t n; (n = ::read(caught[0], buf, sizeof(buf))) > 0;) taken.append(buf, static_cast<std::size_t>(n));
    squatter.join();
    for (int fd : {ready[0], ready[1], caught[0]}) ::close(fd);

    EXPECT_EQ(taken.find(kTestToken), std::string::npos) << "the listener was handed the token: " << taken;
    const auto line = read_file(out);
    EXPECT_NE(line.find("refusing to send the token to 127.0.0.1:" + std::to_string(port) +
                        ": it is listened on by account '" + other_->name() + "'"),
              std::string::npos)
        << line;
}

}  // namespace
}  // namespace velk::test
