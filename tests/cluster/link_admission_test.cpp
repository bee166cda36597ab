// A new connection's way to a link, over the real hello on a connection that plays back what the
// far end says: a connection whose hello passes becomes a link of the peer, known by the address
// its side gives (the hello's for one accepted, the dialled one for one dialled), with what the
// peer announced of itself told first (the tunnel it names is dialled from it); one whose hello
// fails becomes nothing.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/node_parts.hpp"
#include "daemon/cluster/node/link_admission.hpp"
#include "daemon/cluster/parts/hello_exchange.hpp"
#include "support/run_awaitable.hpp"
#include "wire/messages.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;
namespace pm = wire::peer_message;
using parts_test::id_of;
using parts_test::ScriptedSocket;

// One call of the announcement hook, copied by value so that it can be checked after the coroutine
// that made it has ended.
struct Announced {
    Uuid peer;
    std::optional<std::string> endpoint;
    std::string link_addr;
};

// The sockets take their executor from `io`, so it is declared first and destroyed last. `hello`
// stands before `admission` because it is handed to its constructor.
struct LinkAdmissionTest : ::testing::Test {
    asio::io_context io;
    const Uuid self = id_of(1), peer = id_of(2);
    std::shared_ptr<ScriptedSocket> socket = std::make_shared<ScriptedSocket>(io.get_executor());
    // The token is what a far end's hello has to match. The own port, 7001, differs from the far
    // end's 7002, so an address built from the wrong one shows up in the comparison.
    HelloExchange hello{
        HelloExchange::Own{self, [] { return std::string("s3cret"); }, [] { return std::uint16_t{7001}; },
                           [](const Uuid&) { return false; },
                           []() -> asio::awaitable<wire::NodeMetadata> { co_return wire::NodeMetadata{}; }},
        std::chrono::seconds(15), nullptr};
    std::vector<LinkLifecycle::Hello> admitted;
    std::vector<std::shared_ptr<PeerSocket>> admitted_sockets;
    std::vector<Announced> announced;
    LinkAdmission admission{
        hello,
        LinkAdmission::Hooks{[this](std::shared_ptr<PeerSocket> s, LinkLifecycle::Hello h) {
                                 // Holds only while both vectors are emptied together: for the
                                 // first link one announcement is recorded and no admission yet,
                                 // so 1 == 0 + 1. The check has to stand before the push below it.
                                 EXPECT_EQ(announced.size(), admitted.size() + 1) << "the announcement comes first";
                                 admitted_sockets.push_back(std::move(s));
                                 admitted.push_back(std::move(h));
                             },
                             [this](const Uuid& p, const wire::NodeMetadata& metadata, const std::string& link_addr) {
                                 announced.push_back({p, metadata.tunnel_endpoint_id, link_addr});
                             }}};

    wire::NodeMetadata far_metadata() const {
        wire::NodeMetadata metadata;
        metadata.peer_port = 7002;
        metadata.tunnel_endpoint_id = "far";
        return metadata;
    }
    // Queues on whatever `socket` points at now, so a test replaces the socket first and then
    // speaks.
    void says(const wire::PeerMessage& message) {
        socket->said.push_back(PeerFrame{false, wire::serialize_peer_message(message)});
    }
    // For work that gives a value; the tests that expect a throw from `offer` need its exception
    // to come out of here.
    template <typename T>
    T run(asio::awaitable<T> work) {
        return velk::test::run_awaitable(io, std::move(work));
    }
    // Being no template, this overload is chosen for work without a value. An exception fails the
    // test here instead of reaching the caller, so `accept` must end quietly even when the hello
    // fails.
    void run(asio::awaitable<void> work) {
        bool done = false;
        asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) {
            EXPECT_FALSE(e);
            done = true;
        });
        // An io_context that ran out of work stays stopped, and a second `run` would return at
        // once without this.
        io.restart();
        io.run();
        // `run` also returns when the coroutine is suspended with nothing left to wake it; `done`
        // tells that from a finished one.
        EXPECT_TRUE(done);
    }
};

TEST_F(LinkAdmissionTest, EachSideOfAPassedHelloBecomesALinkKnownByItsAddress) {
    struct Case {
        const char* what;
        bool inbound;
        std::string addr;  // the link's: the hello's peer port at where it came from, or the one dialled
        std::optional<std::string> dial_addr;
    };
    const std::vector<Case> cases{
        {"accepted", true, "127.0.0.1:7002", std::nullopt},
        {"dialled", false, "10.0.0.9:7002", "10.0.0.9:7002"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        admitted.clear();
        announced.clear();
        socket = std::make_shared<ScriptedSocket>(io.get_executor());
        if (c.inbound) {
            pm::PeerHello h;
            h.node_id = peer;
            h.cluster_token = "s3cret";
            h.metadata = far_metadata();
            says(wire::PeerMessage(std::move(h)));
            run(admission.accept(socket));
        } else {
            pm::PeerHelloAck ack;
            ack.node_id = peer;
            ack.success = true;
            ack.metadata = far_metadata();
            says(wire::PeerMessage(std::move(ack)));
            EXPECT_EQ(run(admission.offer(socket, c.addr)), peer);
        }
        ASSERT_EQ(admitted.size(), 1u);
        // `admitted_sockets` is not cleared between cases, hence the last entry and not the first.
        EXPECT_EQ(admitted_sockets.back(), socket);
        EXPECT_EQ(admitted[0].peer, peer);
        EXPECT_EQ(admitted[0].inbound, c.inbound);
        EXPECT_EQ(admitted[0].addr, c.addr);
        EXPECT_EQ(admitted[0].dial_addr, c.dial_addr);
        EXPECT_EQ(admitted[0].metadata.tunnel_endpoint_id, "far");
        ASSERT_EQ(announced.size(), 1u);
        EXPECT_EQ(announced[0].peer, peer);
        EXPECT_EQ(announced[0].endpoint, "far");
        EXPECT_EQ(announced[0].link_addr, c.addr);
    }
}

TEST_F(LinkAdmissionTest, AConnectionWhoseHelloFailsBecomesNothing) {
    pm::PeerHello h;
    h.node_id = peer;
    h.cluster_token = "guess";
    h.metadata = far_metadata();
    says(wire::PeerMessage(std::move(h)));
    run(admission.accept(socket));
    EXPECT_TRUE(socket->closed);

    // A fresh socket, as the refused one is closed and its script used up.
    socket = std::make_shared<ScriptedSocket>(io.get_executor());
    pm::PeerHelloAck refusal;
    refusal.success = false;
    refusal.message = "invalid cluster token";
    says(wire::PeerMessage(std::move(refusal)));
    EXPECT_THROW(run(admission.offer(socket, "10.0.0.9:7002")), TokenRejected);

    // Gone before a word, either way.
    socket = std::make_shared<ScriptedSocket>(io.get_executor());
    // Nothing was queued on this socket, so the hello finds no message: accepting ends without a
    // throw, while offering reports an Error to its caller.
    run(admission.accept(socket));
    socket = std::make_shared<ScriptedSocket>(io.get_executor());
    EXPECT_THROW(run(admission.offer(socket, "10.0.0.9:7002")), Error);

    // Neither vector is cleared along the way, so this covers all four attempts.
    EXPECT_TRUE(admitted.empty());
    EXPECT_TRUE(announced.empty());
}

}  // namespace
}  // namespace velk::cluster
