// The peer port of a real velkd held to the client port's rules before a hello has passed: a
// flood of silent connections at a low descriptor limit, a large first frame and a run of failed
// hellos leave it answering clients and admitting peers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <regex>

#include "e2e/peer_port_fixture.hpp"
#include "support/cluster_fixture.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace pm = wire::peer_message;

constexpr const char* kClusterToken = kPeerPortClusterToken;

pm::PeerHello hello_of(const std::string& token) { return {Uuid::new_v4(), token, {}}; }

std::size_t open_descriptors(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

class PeerDoor : public PeerPortTest {
protected:
    bool health_answers() {
        try {
            auto r = http_get(daemon->port(), "/health");
            return r.status == 200 && r.body == "ok";
        } catch (const std::exception&) {
            return false;
        }
    }
};

// 1,100 connections that never say hello, at a limit of 1,024 descriptors: the oldest are shed,
// the daemon keeps descriptors for everything else, and clients and peers still get in.
TEST_F(PeerDoor, SilentConnectionFloodLeavesTheDaemonServing) {
    VelkdProcess::Options opts;
    opts.max_open_files = 1024;
    start(opts);

    const std::vector<int> silent = open_silent_connections(peer_port, 1100);
    // The daemon closes what is over its budget: most of the flood sees its connection end.
    auto ended = [&] {
        std::size_t n = 0;
        for (int fd : silent) {
            pollfd p{fd, POLLIN, 0};
            char c;
            if (::poll(&p, 1, 0) == 1 && ::recv(fd, &c, 1, MSG_PEEK) <= 0) ++n;
        }
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return ended() >= 600; }, 60s)) << ended() << " of 1100 ended";
    EXPECT_TRUE(wait_until([&] { return health_answers(); }, 30s));
    EXPECT_LT(open_descriptors(daemon->pid()), 1000u);

    TypedClient client(daemon->port(), kPeerPortToken);
    EXPECT_TRUE(client.auth_result().success);
    auto peer = fake_peer(peer_port, kClusterToken);
    EXPECT_TRUE(daemon->running());
    for (int fd : silent) ::close(fd);
    EXPECT_EQ(daemon->stop(), 0);
    EXPECT_EQ(daemon->stderr_text().find("Too many open files"), std::string::npos);
}

// Before its hello a peer may send no more than the client port allows before login.
TEST_F(PeerDoor, ALargeFirstFrameEndsTheConnection) {
    start();
    ::signal(SIGPIPE, SIG_IGN);  // the daemon may cut us off while we still send
    WsTestClient big(peer_port, Scripted{"/peer"});
    try {
        // A hello with the right token, but a name of 1 MiB.
        auto hello = hello_of(kClusterToken);
        hello.metadata.display_name = std::string(1 << 20, 'x');
        send_peer(big, hello);
    } catch (const std::exception&) {
    }
    auto m = big.read(30s);
    EXPECT_NE(m.kind, WsTestClient::Message::Kind::text) << m.data;
    EXPECT_NE(m.kind, WsTestClient::Message::Kind::timeout);
    // A hello of the usual size is admitted, and the link then takes large messages: a forwarded
    // request of 1 MiB is read and answered.
    auto peer = fake_peer(peer_port, kClusterToken);
    const Uuid id = Uuid::new_v4();
    // The request carries a member no request has, for its size.
    send_peer(*peer, pm::ForwardedRequest{
                         id, R"({"type":"list_sessions","padding":")" + std::string(1 << 20, 'y') + "\"}", 4});
    bool answered = false;
    while (!answered) {
        auto reply = read_peer<pm::ForwardedResponse>(*peer);
        if (!reply) break;
        answered = reply->request_id == id;
    }
    EXPECT_TRUE(answered);
    EXPECT_TRUE(daemon->running());
}

// Ten failed hellos from one address block it on both ports, as ten failed logins do.
TEST_F(PeerDoor, FailedHellosBlockTheAddress) {
    start();
    for (int i = 0; i < 10; ++i) {
        WsTestClient c(peer_port, Scripted{"/peer"});
        send_peer(c, hello_of("wrong-token"));
        auto ack = read_peer<pm::PeerHelloAck>(c);
        ASSERT_TRUE(ack) << "attempt " << i;
        EXPECT_FALSE(ack->success);
    }
    ASSERT_TRUE(wait_until([&] {
        return daemon->stderr_text().find("peer hello failures reached the limit - address now blocked") !=
               std::string::npos;
    }));
    // Closed before anything is read: not even the right token is answered now.
    bool answered = false;
    try {
        WsTestClient blocked(peer_port, Scripted{"/peer"});
        send_peer(blocked, hello_of(kClusterToken));
        answered = blocked.read(30s).kind == WsTestClient::Message::Kind::text;
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(answered);
    WsTestClient client(daemon->port(), Scripted{});
    client.send_text(wire::serialize_client_message(wire::client_message::Auth{kPeerPortToken}));
    EXPECT_NE(client.read(30s).kind, WsTestClient::Message::Kind::text);
    const auto log = daemon->stderr_text();
    std::size_t checked = 0;
    for (auto at = log.find("invalid cluster token from"); at != std::string::npos;
         at = log.find("invalid cluster token from", at + 1))
        ++checked;
    EXPECT_EQ(checked, 10u);
}

}  // namespace
}  // namespace velk::test
