// The link table, the accepting side of the hello and the reconnect loops on a real velkd, driven
// by scripted peers: which of a member's connections carries its link, a member that came back
// under another node id at the same address, connections refused before or at their first
// frame, and a member redialled as soon as it is told of again.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "e2e/cluster_steps.hpp"
#include "e2e/peer_port_fixture.hpp"
#include "support/cluster_fixture.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace pm = wire::peer_message;

pm::PeerHello member_hello(const Uuid& id, std::optional<int> announced_peer_port = std::nullopt) {
    pm::PeerHello hello{id, kPeerPortClusterToken, {}};
    // As a daemon does: the host it is reached at, and its peer port.
    if (announced_peer_port) {
        hello.metadata.advertise_address = "127.0.0.1:9178";
        hello.metadata.peer_port = static_cast<std::uint16_t>(*announced_peer_port);
    }
    return hello;
}

pm::ForwardedRequest forwarded_list_sessions(const Uuid& request_id) {
    return {request_id, wire::serialize_client_message(wire::ClientMessage(wire::ClientMessage::Kind::ListSessions)),
            4};
}

class PeerLinks : public PeerPortTest {
protected:
    void SetUp() override { start(); }
    // Whether the answer to `request_id` comes on `link`.
    static bool answered_on(WsTestClient& link, const Uuid& request_id) {
        for (;;) {
            auto reply = read_peer<pm::ForwardedResponse>(link);
            if (!reply) return false;
            if (reply->request_id == request_id) return true;
        }
    }
    // The connected flag of each member in the daemon's cluster status.
    std::map<std::string, bool> members() {
        TypedClient client(daemon->port(), kPeerPortToken);
        client.send(wire::ClientMessage(wire::ClientMessage::Kind::ClusterStatus));
        std::map<std::string, bool> out;
        auto reply = client.next<wire::server_message::ClusterStatus>({}, 30s);
        if (!reply) return out;
        for (const auto& peer : reply->cluster.peers) out[peer.id.to_string()] = peer.connected;
        return out;
    }
};

// A member with two connections here (both sides dialled at once, or it restarted and dialled us
// while its old link still stood): the first is its link, the second is read but kept out. When
// the first ends, the second carries the link on at once: the member may hold that one as its
// own link and would never dial again while it stands.
TEST_F(PeerLinks, AMembersOtherConnectionCarriesItsLinkOnWhenTheRegisteredOneEnds) {
    const Uuid id = id_above_every_node();
    auto first = fake_peer(peer_port, kPeerPortClusterToken, id);
    std::optional<KeepAlive> first_talks(std::in_place, *first, KeepAlive::Reads::test);
    ASSERT_TRUE(read_peer<pm::StateSnapshot>(*first));
    ASSERT_TRUE(wait_until([&] { return connected() == 1; }, 30s));
    auto second = fake_peer(peer_port, kPeerPortClusterToken, id);
    KeepAlive second_talks(*second, KeepAlive::Reads::test);
    // What comes on the second connection is served; the answer goes by the member's link.
    const Uuid asked = Uuid::new_v4();
    send_peer(*second, forwarded_list_sessions(asked));
    ASSERT_TRUE(answered_on(*first, asked));

    first_talks.reset();
    first->close();
    EXPECT_TRUE(read_peer<pm::StateSnapshot>(*second)) << "the second connection was not taken up as the link";
    EXPECT_TRUE(wait_until([&] { return connected() == 1; }, 30s));
    // Answered on that connection (with the refusal a peer's list_sessions gets).
    EXPECT_EQ(forwarded_replies(*second, wire::ClientMessage(wire::ClientMessage::Kind::ListSessions)).size(), 1u);
    EXPECT_TRUE(members()[id.to_string()]);
}

// The same with a member of a lower node id, whose choice of connection holds between them: it
// talks on its second connection only (the one it keeps, say, having dialled at two addresses),
// and the daemon moves its link there at once rather than writing on the first until that one,
// silent, is closed as dead. The first ends once what went out over it is read.
TEST_F(PeerLinks, AMemberOfALowerNodeIdIsFollowedToTheConnectionItTalksOn) {
    const Uuid id = Uuid::parse("00000000-0000-4000-8000-000000000001");
    auto first = fake_peer(peer_port, kPeerPortClusterToken, id);
    std::optional<KeepAlive> first_talks(std::in_place, *first, KeepAlive::Reads::test);
    ASSERT_TRUE(read_peer<pm::StateSnapshot>(*first));
    auto second = fake_peer(peer_port, kPeerPortClusterToken, id);
    // From here on the member talks on the second only.
    first_talks.reset();
    const Uuid asked = Uuid::new_v4();
    send_peer(*second, forwarded_list_sessions(asked));
    KeepAlive second_talks(*second, KeepAlive::Reads::test);
    EXPECT_TRUE(read_peer<pm::StateSnapshot>(*second)) << "the link did not move to the connection the member talks on";
    EXPECT_TRUE(answered_on(*second, asked));
    EXPECT_TRUE(first->wait_ended(30s));
    EXPECT_EQ(logged("peer link silent past its liveness limit"), 0u);
    EXPECT_EQ(connected(), 1);
}

// A member installed anew on the host and port of another (a new node id from the address that
// member's link holds) takes the place of the old one, whose link ends.
TEST_F(PeerLinks, ANewNodeIdAtALinkedMembersAddressReplacesThatMember) {
    const int announced = free_loopback_port();
    const Uuid old_id = Uuid::new_v4(), new_id = Uuid::new_v4();
    WsTestClient old_member(peer_port, Scripted{"/peer"});
    send_peer(old_member, member_hello(old_id, announced));
    ASSERT_TRUE(read_peer<pm::StateSnapshot>(old_member));
    KeepAlive old_talks(old_member, KeepAlive::Reads::test);
    ASSERT_TRUE(wait_until([&] { return connected() == 1; }, 30s));

    WsTestClient new_member(peer_port, Scripted{"/peer"});
    send_peer(new_member, member_hello(new_id, announced));
    auto ack = read_peer<pm::PeerHelloAck>(new_member);
    ASSERT_TRUE(ack);
    EXPECT_TRUE(ack->success) << ack->message.value_or("");
    KeepAlive new_talks(new_member, KeepAlive::Reads::test);
    EXPECT_TRUE(read_peer<pm::StateSnapshot>(new_member));
    EXPECT_TRUE(old_member.wait_ended(30s));
    EXPECT_TRUE(wait_until(
        [&] {
            auto now = members();
            return connected() == 1 && now[new_id.to_string()] && !now[old_id.to_string()];
        },
        30s));
    const std::string at = " addr=127.0.0.1:" + std::to_string(announced);
    EXPECT_EQ(logged("connected to peer (inbound) peer=" + new_id.to_string() + at), 1u);
    EXPECT_EQ(logged("peer link replaced by another node at its address peer=" + old_id.to_string() + at), 1u);
}

// A first message that is not a hello in text ends the connection unanswered.
TEST_F(PeerLinks, AFirstFrameThatIsNoTextHelloIsRefused) {
    struct Case {
        const char* what;
        std::function<void(WsTestClient&)> send;
        std::string failure;
    };
    const std::vector<Case> cases{
        {"a binary frame", [](WsTestClient& c) { c.send_binary(std::string("\x01\x02", 2)); },
         "expected text for peer hello"},
        {"another peer message",
         [](WsTestClient& c) {
             send_peer(c, pm::ForwardedResponse{Uuid::new_v4(), "[]"});
         },
         "expected PeerHello, got something else"},
    };
    for (const auto& c : cases) {
        const std::string line = "incoming peer connection failed: " + c.failure + " addr=127.0.0.1:";
        const auto before = logged(line);
        WsTestClient peer(peer_port, Scripted{"/peer"});
        c.send(peer);
        auto m = peer.read(30s);
        EXPECT_NE(m.kind, WsTestClient::Message::Kind::text) << c.what << ": " << m.data;
        EXPECT_NE(m.kind, WsTestClient::Message::Kind::timeout) << c.what;
        EXPECT_TRUE(wait_until([&] { return logged(line) == before + 1; }, 30s)) << c.what;
    }
    // A member still links.
    auto member = fake_peer(peer_port, kPeerPortClusterToken);
    KeepAlive alive(*member);
    EXPECT_TRUE(wait_until([&] { return connected() == 1; }, 30s));
}

// A ping is answered with a pong whenever it comes, the wait for the hello included (RFC 6455
// §5.5.2), and is no first message: the hello that follows links the member. A pong, which asks
// for nothing, is not answered and refuses nothing either.
TEST_F(PeerLinks, APingBeforeTheHelloIsAnsweredAndTheHelloStillLinks) {
    WsTestClient peer(peer_port, Scripted{"/peer"});
    peer.send_pong();
    peer.send_ping();
    const Uuid id = Uuid::new_v4();
    send_peer(peer, member_hello(id));
    // The client reads only while it waits: the pong comes before the acknowledgement.
    const auto ack = read_peer<pm::PeerHelloAck>(peer);
    ASSERT_TRUE(ack) << "the hello after a ping was not answered";
    EXPECT_TRUE(ack->success) << ack->message.value_or("");
    EXPECT_EQ(peer.pongs_received(), 1);
    KeepAlive alive(peer, KeepAlive::Reads::test);
    EXPECT_TRUE(wait_until([&] { return members()[id.to_string()]; }, 30s));
}

// A member whose hello names no advertise address is listed at its link's address, and the log
// says so once for the link, however often the cluster is looked at while the link stands (and
// while it reads nothing).
TEST_F(PeerLinks, AMemberWithoutAnAdvertiseAddressIsWarnedOfOncePerLink) {
    const Uuid id = Uuid::new_v4();
    const std::string line =
        "peer has no advertise_address; falling back to peer address (port may be wrong) peer=" + id.to_string();
    for (int link = 1; link <= 2; ++link) {
        SCOPED_TRACE("link " + std::to_string(link));
        auto member = fake_peer(peer_port, kPeerPortClusterToken, id);
        std::optional<KeepAlive> talks(std::in_place, *member, KeepAlive::Reads::test);
        ASSERT_TRUE(wait_until([&] { return members()[id.to_string()]; }, 30s));
        for (int look = 0; look < 5; ++look) EXPECT_TRUE(members()[id.to_string()]);
        EXPECT_EQ(logged(line), static_cast<std::size_t>(link));
        talks.reset();
        member->close();
        ASSERT_TRUE(wait_until([&] { return !members()[id.to_string()]; }, 30s));
    }
}

// Connections that are no WebSocket upgrade are logged with their address, at most once per
// address and interval: the first as it fails, those that follow in one line at the interval's
// end with the number of failures it stands for. A flood of them thus logs a line or two, and
// the port serves on.
TEST_F(PeerLinks, ConnectionsThatAreNoWebSocketUpgradeAreLoggedOncePerAddressWithACount) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string line = "incoming peer connection failed: websocket handshake failed addr=127.0.0.1:";
    // Each line's count (a line without one stands for one failure).
    auto counts = [&] {
        std::vector<int> out;
        const auto log = daemon->stderr_text();
        for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
            const std::string text = log.substr(at, log.find('\n', at) - at);
            const auto count = text.find(" count=");
            out.push_back(count == std::string::npos ? 1 : std::stoi(text.substr(count + 7)));
        }
        return out;
    };
    try {
        http_request(peer_port, "GET", "/peer");
    } catch (const std::exception&) {
    }
    ASSERT_TRUE(wait_until([&] { return counts() == std::vector<int>{1}; }, 30s));

    // Members dial TLS first: a TLS handshake on the plain port is closed without a word, and
    // counts for nothing.
    const int probe = open_silent_connections(peer_port, 1).at(0);
    const char client_hello[] = "\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00";
    ASSERT_EQ(::send(probe, client_hello, sizeof client_hello - 1, 0), static_cast<ssize_t>(sizeof client_hello - 1));
    EXPECT_TRUE(wait_until(
        [&] {
            char c;
            return ::recv(probe, &c, 1, MSG_DONTWAIT) == 0;
        },
        30s));
    ::close(probe);

    for (int fd : open_silent_connections(peer_port, 40)) ::close(fd);
    const auto total = [&] {
        int n = 0;
        for (int c : counts()) n += c;
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return total() == 41; }, 60s)) << total();
    EXPECT_LE(counts().size(), 3u);
    auto member = fake_peer(peer_port, kPeerPortClusterToken);
    KeepAlive alive(*member);
    EXPECT_TRUE(wait_until([&] { return connected() == 1; }, 30s));
}

// A member told of again while its reconnect loop waits out a back-off is dialled now: the peer
// that tells of it has just heard from it. Each failed dial doubles the wait (20, 40, 80, 160 s),
// so the loop's own schedule alone would leave the later news unanswered for minutes.
class PeerDials : public PeerPortTest {};

TEST_F(PeerDials, AMemberToldOfAgainIsDialledAtOnceThoughItsLoopWaits) {
    VelkdProcess::Options opts;
    opts.env["SPDLOG_LEVEL"] = "debug";
    start(opts);
    ASSERT_FALSE(HasFatalFailure());
    auto teller = fake_peer(peer_port, kPeerPortClusterToken);
    KeepAlive alive(*teller);
    // A member address where nothing answers: every dial fails.
    const std::string member = "127.0.0.1:" + std::to_string(free_loopback_port());
    const auto dials = [&] {
        std::istringstream log(daemon->stderr_text());
        std::size_t n = 0;
        for (std::string line; std::getline(log, line);)
            n += line.find("reconnect attempt failed") != std::string::npos &&
                 line.find("addr=" + member) != std::string::npos;
        return n;
    };
    pm::SyncClusterConfig news;
    news.peers = {member};
    for (std::size_t told = 1; told <= 5; ++told) {
        send_peer(*teller, news);
        ASSERT_TRUE(wait_until([&] { return dials() >= told; }, 60s)) << "news " << told << " brought no dial";
    }
}

}  // namespace
}  // namespace velk::test
