// The hello on a new peer connection, both ways, over a connection that plays back what the far
// end says: who is admitted and what each refusal answers, what a dialled peer's answer means,
// and the address a link of each is known and dialled by.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "cluster/node_parts.hpp"
#include "daemon/cluster/parts/hello_exchange.hpp"
#include "daemon/cluster/transport/peer_socket.hpp"
#include "daemon/core/cluster_link.hpp"
#include "support/run_awaitable.hpp"
#include "wire/messages.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;
namespace pm = wire::peer_message;

using parts_test::ScriptedSocket;

// Both overloads take their message by value and move it into the PeerMessage, so a caller that
// passes its own struct, as the address cases do with `h`, keeps it intact.
std::string text_of(pm::PeerHello hello) { return wire::serialize_peer_message(wire::PeerMessage(std::move(hello))); }
std::string text_of(pm::PeerHelloAck ack) { return wire::serialize_peer_message(wire::PeerMessage(std::move(ack))); }

// Plays both ends of a hello: a test queues what the far end says, runs one side of the exchange
// to its end, then looks at what the socket recorded. `hello` is declared after the members its
// initializer uses, because members are initialized in declaration order and it takes `self` at
// once.
struct HelloExchangeTest : ::testing::Test {
    asio::io_context io;
    const Uuid self = Uuid::new_v4(), peer = Uuid::new_v4(), removed = Uuid::new_v4();
    std::string token = "s3cret";
    std::shared_ptr<ScriptedSocket> socket = std::make_shared<ScriptedSocket>(io.get_executor());
    // The token and the removed id are read through `this` when the exchange asks for them, so a
    // test can change `token` between runs without building a new exchange.
    HelloExchange hello{HelloExchange::Own{self, [this] { return token; }, [] { return std::uint16_t{7001}; },
                                           [this](const Uuid& id) { return id == removed; },
                                           []() -> asio::awaitable<wire::NodeMetadata> {
                                               // No port is set here. The 7001 that tests find
                                               // beside `tls_enabled` in the metadata sent has to
                                               // come from the port hook above.
                                               wire::NodeMetadata own;
                                               own.tls_enabled = true;
                                               co_return own;
                                           }},
                        std::chrono::seconds(15), nullptr};

    // Queues on whatever `socket` points at now, so it must come after a test replaces the socket
    // and before the exchange runs. Queuing nothing plays a far end that leaves without a word.
    void says(std::string text, bool binary = false) { socket->said.push_back(PeerFrame{binary, std::move(text)}); }
    // The port differs from this node's own 7001, so a mix-up of the two ends' metadata would
    // show.
    pm::PeerHello hello_from(const Uuid& id, std::string with_token) {
        pm::PeerHello h;
        h.node_id = id;
        h.cluster_token = std::move(with_token);
        h.metadata.peer_port = 7002;
        return h;
    }

    // Drives `io` until the coroutine ends. What the coroutine throws comes out here, which the
    // EXPECT_THROW checks on `answer()` rely on.
    template <typename T>
    T run(asio::awaitable<T> work) {
        return velk::test::run_awaitable(io, std::move(work));
    }
    // The accepting side reports a refusal as an empty optional, while the dialling side below
    // throws.
    std::optional<pm::PeerHello> accepted() { return run(hello.accept(socket)); }
    pm::PeerHelloAck answer(const std::string& addr = "10.0.0.2:7001") { return run(hello.offer(socket, addr)); }
    // The one ack written, decoded.
    pm::PeerHelloAck written_ack() {
        // A fatal ASSERT cannot be used in a function that returns a value. So `at(0)` throws when
        // nothing was written, and a message of another kind falls back to a default ack after the
        // failed check.
        EXPECT_EQ(socket->written.size(), 1u);
        auto message = wire::deserialize_peer_message(socket->written.at(0));
        const auto* ack = message.get_if<pm::PeerHelloAck>();
        EXPECT_TRUE(ack);
        return ack ? *ack : pm::PeerHelloAck{};
    }
};

TEST_F(HelloExchangeTest, APeerWithOurTokenIsAdmittedAndToldWhoWeAre) {
    says(text_of(hello_from(peer, "s3cret")));
    bool passed = false;
    // Registered before the exchange runs, since the callback has to be in place when the hello
    // passes.
    socket->on_hello_passed([&] { passed = true; });
    const auto admitted = accepted();
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->node_id, peer);
    EXPECT_EQ(admitted->metadata.peer_port, 7002);
    EXPECT_TRUE(passed);
    // The read limit is set once the peer is admitted; the refusal cases check that it stays
    // unset.
    EXPECT_EQ(socket->read_limit, kPeerMessageLimit);
    EXPECT_FALSE(socket->closed);
    const auto ack = written_ack();
    EXPECT_TRUE(ack.success);
    EXPECT_EQ(ack.node_id, self);
    EXPECT_EQ(ack.metadata.peer_port, 7001);
    EXPECT_TRUE(ack.metadata.tls_enabled);
}

TEST_F(HelloExchangeTest, EachRefusalIsAnsweredAndClosesTheConnection) {
    // `configured` is this node's token and `offered` the one in the hello; `message` is the text
    // expected in the refusing ack.
    struct Case {
        const char* name;
        std::string configured;
        bool from_self, from_removed;
        std::string offered;
        std::string message;
    };
    // The empty and blank rows offer exactly what is configured, so comparing the tokens alone
    // would admit them. The last two rows carry the right token, so only the sender's id can be
    // the reason for the refusal.
    const Case cases[] = {
        {"another token", "s3cret", false, false, "guess", "invalid cluster token"},
        {"no token configured admits nobody", "", false, false, "", "invalid cluster token"},
        {"a blank token admits nobody", " \t", false, false, " \t", "invalid cluster token"},
        {"this node itself", "s3cret", true, false, "s3cret", "self-connection rejected"},
        {"a removed member", "s3cret", false, true, "s3cret", "node has been removed from cluster"},
    };
    for (const auto& c : cases) {
        // A fresh socket for each case: `closed`, `read_limit` and the written frames would
        // otherwise carry over, and `written_ack` expects exactly one frame.
        socket = std::make_shared<ScriptedSocket>(io.get_executor());
        token = c.configured;
        says(text_of(hello_from(c.from_self ? self : c.from_removed ? removed : peer, c.offered)));
        EXPECT_FALSE(accepted()) << c.name;
        EXPECT_TRUE(socket->closed) << c.name;
        EXPECT_FALSE(socket->read_limit) << c.name;
        const auto ack = written_ack();
        EXPECT_FALSE(ack.success) << c.name;
        EXPECT_EQ(ack.message, c.message) << c.name;
        // A refused peer is not told this node's port.
        EXPECT_FALSE(ack.metadata.peer_port) << c.name;
    }
}

TEST_F(HelloExchangeTest, WhatIsNoHelloIsClosedAndAClientIsToldOfItsPort) {
    // Readable JSON, but a client's message rather than a peer's: it gets an error naming the peer
    // port, 7001, before the close.
    says(R"({"type":"auth","token":"x"})");
    EXPECT_FALSE(accepted());
    EXPECT_TRUE(socket->closed);
    ASSERT_EQ(socket->written.size(), 1u);
    EXPECT_NE(socket->written[0].find(R"("code":"wrong_port")"), std::string::npos);
    EXPECT_NE(socket->written[0].find("listening on :7001"), std::string::npos);

    // A binary frame, text that is not JSON, and a valid peer message of the wrong kind, an ack
    // where a hello is due, are all closed without a reply.
    for (const auto& [text, binary] : std::vector<std::pair<std::string, bool>>{
             {"\x01\x02", true}, {"not json", false}, {text_of(pm::PeerHelloAck{}), false}}) {
        socket = std::make_shared<ScriptedSocket>(io.get_executor());
        says(text, binary);
        EXPECT_FALSE(accepted());
        EXPECT_TRUE(socket->closed);
        EXPECT_TRUE(socket->written.empty());
    }
    // Gone before a word: nothing to answer.
    socket = std::make_shared<ScriptedSocket>(io.get_executor());
    EXPECT_FALSE(accepted());
    EXPECT_TRUE(socket->written.empty());
}

TEST_F(HelloExchangeTest, ADialledPeerIsOfferedOurHelloAndItsAcceptanceHandedBack) {
    pm::PeerHelloAck ack;
    ack.node_id = peer;
    ack.success = true;
    ack.metadata.peer_port = 7002;
    says(text_of(ack));
    const auto got = answer();
    EXPECT_EQ(got.node_id, peer);
    EXPECT_EQ(socket->read_limit, kPeerMessageLimit);
    ASSERT_EQ(socket->written.size(), 1u);
    auto message = wire::deserialize_peer_message(socket->written[0]);
    const auto* offered = message.get_if<pm::PeerHello>();
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->node_id, self);
    EXPECT_EQ(offered->cluster_token, "s3cret");
    EXPECT_EQ(offered->metadata.peer_port, 7001);
    EXPECT_TRUE(offered->metadata.tls_enabled);
}

// Failures reach the dialler as exceptions: own types for a self-connection and a rejected token,
// and a message with the reason for the rest.
TEST_F(HelloExchangeTest, ADialledPeersRefusalOrAnAnswerFromOurselvesOrARemovedMemberFails) {
    auto refusal = [](std::string why) {
        pm::PeerHelloAck ack;
        ack.success = false;
        ack.message = std::move(why);
        return ack;
    };
    auto accepting = [](const Uuid& id) {
        pm::PeerHelloAck ack;
        ack.node_id = id;
        ack.success = true;
        return ack;
    };
    // The refusal's text alone decides the exception type here, as this ack carries no id of ours.
    // The next case reaches the same type from a successful ack bearing our own id.
    says(text_of(refusal("self-connection rejected")));
    EXPECT_THROW(answer(), SelfConnection);
    socket = std::make_shared<ScriptedSocket>(io.get_executor());
    says(text_of(accepting(self)));
    EXPECT_THROW(answer(), SelfConnection);
    socket = std::make_shared<ScriptedSocket>(io.get_executor());
    says(text_of(refusal("invalid cluster token")));
    EXPECT_THROW(answer(), TokenRejected);

    // Gives the text of what `answer()` threw, or a marker for the two special types, so a refusal
    // mapped to the wrong type fails the comparison. An empty string means nothing was thrown. It
    // replaces `socket`, so later checks see the last run's.
    auto message_of = [&](pm::PeerHelloAck ack) -> std::string {
        socket = std::make_shared<ScriptedSocket>(io.get_executor());
        says(text_of(std::move(ack)));
        try {
            answer();
        } catch (const SelfConnection&) {
            return "self";
        } catch (const TokenRejected&) {
            return "token";
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(message_of(refusal("node has been removed from cluster")),
              "peer rejected connection: node has been removed from cluster");
    EXPECT_EQ(message_of(accepting(removed)),
              "peer " + removed.to_string() + " at 10.0.0.2:7001 has been removed from the cluster");
    // This is the socket of the removed member's run: its ack said success, yet the connection is
    // closed and its read limit never raised.
    EXPECT_TRUE(socket->closed);
    EXPECT_FALSE(socket->read_limit);
    socket = std::make_shared<ScriptedSocket>(io.get_executor());
    // With nothing queued the dialler throws, where the accepting side only returns empty.
    EXPECT_THROW(answer(), Error) << "closed before its answer";
}

TEST_F(HelloExchangeTest, ALinkIsKnownByTheAddressTheAcceptedHelloGivesOrTheOneDialled) {
    struct Case {
        std::string ip, remote;
        std::optional<std::string> advertise;
        std::optional<std::uint16_t> port;
        std::string addr;
        std::optional<std::string> dial;
    };
    const std::vector<Case> cases{
        {"127.0.0.1", "127.0.0.1:40000", std::nullopt, 7002, "127.0.0.1:7002", std::nullopt},
        {"127.0.0.1", "127.0.0.1:40000", "192.0.2.7:9178", 7002, "192.0.2.7:7002", "192.0.2.7:7002"},
        {"127.0.0.1", "127.0.0.1:40000", "[fd00::7]:9178", 7002, "[fd00::7]:7002", "[fd00::7]:7002"},
        {"127.0.0.1", "127.0.0.1:40000", "192.0.2.7:9178", std::nullopt, "127.0.0.1:40000", std::nullopt},
        // A tunnel stream has no source address: it is known and dialled by the peer's endpoint.
        {"", "tunnel:e1", std::nullopt, 7002, "tunnel:e1", "tunnel:e1"},
    };
    for (const auto& c : cases) {
        socket = std::make_shared<ScriptedSocket>(io.get_executor());
        socket->ip = c.ip;
        socket->remote = c.remote;
        auto h = hello_from(peer, token);
        h.metadata.advertise_address = c.advertise;
        h.metadata.peer_port = c.port;
        says(text_of(h));
        const auto passed = run(hello.accept_link(socket));
        ASSERT_TRUE(passed) << c.remote;
        EXPECT_EQ(passed->peer, peer);
        EXPECT_EQ(passed->addr, c.addr) << c.remote;
        EXPECT_EQ(passed->dial_addr, c.dial) << c.remote;
        EXPECT_TRUE(passed->inbound);
    }

    socket = std::make_shared<ScriptedSocket>(io.get_executor());
    pm::PeerHelloAck ack;
    ack.node_id = peer;
    ack.success = true;
    ack.metadata.peer_port = 7002;
    // The ack advertises another host and port, yet both addresses of a dialled link stay the one
    // that was dialled.
    ack.metadata.advertise_address = "192.0.2.7:9178";
    says(text_of(ack));
    const auto dialled = run(hello.offer_link(socket, "10.0.0.2:7001"));
    EXPECT_EQ(dialled.peer, peer);
    EXPECT_EQ(dialled.addr, "10.0.0.2:7001");
    EXPECT_EQ(dialled.dial_addr, "10.0.0.2:7001");
    EXPECT_FALSE(dialled.inbound);
}

}  // namespace
}  // namespace velk::cluster
