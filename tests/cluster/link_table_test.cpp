// The link table's compound steps, each one hold of its lock: who becomes a peer's link when
// another stands, which end of two crossed dials keeps which connection, what the end of a link
// that is or is not the registered one does to the streams and the waits over it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "cluster/node_parts.hpp"
#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/parts/relayed_output.hpp"
#include "daemon/cluster/parts/stream_stop.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using parts_test::id_of;
using parts_test::make_link;
using parts_test::make_waiter;
using OnLinkEnd = ClusterNode::OnLinkEnd;

struct Table {
    explicit Table(Uuid self) : relay(self), table(self, stopped, relay, waiting) {}
    std::atomic<bool> stopped{false};
    RelayedOutput relay;
    WaitingRequests waiting;
    LinkTable table;
};

struct LinkTableTest : ::testing::Test {
    asio::io_context io;
    const Uuid self = id_of(1), peer = id_of(2), other = id_of(3);
    Table t{self};

    std::shared_ptr<StreamStop> serve_to(const Uuid& to, const Uuid& subscriber) {
        auto stop = std::make_shared<StreamStop>(io.get_executor());
        EXPECT_TRUE(t.table.serve(subscriber, to, stop));
        return stop;
    }
};

TEST_F(LinkTableTest, ASecondLinkOfALinkedPeerWaitsAsASpareUnlessATunnelLinkReplacesADirectOne) {
    auto first = make_link(io, peer, 1);
    auto second = make_link(io, peer, 2);
    auto added = t.table.add(first);
    EXPECT_TRUE(added.registered);
    added = t.table.add(second);
    EXPECT_FALSE(added.registered);
    EXPECT_FALSE(added.replaced);
    EXPECT_TRUE(second->spare);
    EXPECT_EQ(t.table.link_of(peer), first);
    EXPECT_EQ(t.table.connections().links.size(), 2u);
    EXPECT_EQ(t.table.connections().peers, 1u);

    auto tunnel = make_link(io, peer, 3, "tunnel:ep-2");
    added = t.table.add(tunnel);
    EXPECT_FALSE(added.registered);
    EXPECT_EQ(added.replaced, first);
    EXPECT_EQ(t.table.link_of(peer), tunnel);

    // A direct link never takes a tunnel link's place.
    auto direct = make_link(io, peer, 4);
    added = t.table.add(direct);
    EXPECT_FALSE(added.replaced);
    EXPECT_TRUE(direct->spare);
    EXPECT_EQ(t.table.link_of(peer), tunnel);
}

TEST_F(LinkTableTest, OnlyTheRegisteredLinksEndDepartsAndASpareTakesItsPlaceFirst) {
    auto link = make_link(io, peer, 1);
    auto spare = make_link(io, peer, 2);
    auto closed_spare = make_link(io, peer, 3);
    t.table.add(link);
    t.table.add(spare);
    t.table.add(closed_spare);
    closed_spare->queue->close();
    const auto stop = serve_to(peer, id_of(7));

    // A spare's end changes nothing of who is linked.
    WaitingRequests::Bounced bounced;
    auto spare_gone = make_link(io, peer, 4);
    t.table.add(spare_gone);
    auto closed = t.table.closed(spare_gone, bounced);
    EXPECT_FALSE(closed.registered);
    EXPECT_EQ(t.table.link_of(peer), link);

    // The registered one gives way to the open spare (never to one this node closed); the
    // streams served to the peer go on.
    closed = t.table.closed(link, bounced);
    EXPECT_TRUE(closed.registered);
    EXPECT_EQ(closed.successor, spare);
    EXPECT_FALSE(spare->spare);
    EXPECT_EQ(t.table.link_of(peer), spare);
    EXPECT_FALSE(stop->fired());
    EXPECT_TRUE(t.table.departed_views().empty());

    // The last open one leaves (a spare this node closed never takes over): the peer is departed,
    // and what it was served ends with it.
    closed = t.table.closed(spare, bounced);
    EXPECT_TRUE(closed.registered);
    EXPECT_FALSE(closed.successor);
    EXPECT_FALSE(t.table.is_linked(peer));
    EXPECT_TRUE(stop->fired());
    ASSERT_EQ(t.table.departed_views().size(), 1u);
    EXPECT_EQ(t.table.known_members(), std::vector<Uuid>{peer});
    EXPECT_FALSE(t.table.closed(closed_spare, bounced).registered);
    // A late end of a link that is not the peer's any more departs nothing again.
    closed = t.table.closed(link, bounced);
    EXPECT_FALSE(closed.registered);
    EXPECT_FALSE(t.table.serve(id_of(8), peer, std::make_shared<StreamStop>(io.get_executor())));

    // A new link takes the departed one back from the table.
    auto again = make_link(io, peer, 5);
    const auto added = t.table.add(again);
    EXPECT_TRUE(added.registered);
    EXPECT_EQ(added.departed, spare);
    EXPECT_TRUE(t.table.departed_views().empty());
}

TEST_F(LinkTableTest, ASpareTheFarEndTalksOnIsPreferredAsSuccessor) {
    auto link = make_link(io, peer, 1);
    auto mute = make_link(io, peer, 2);
    auto talking = make_link(io, peer, 3);
    parts_test::socket_of(*mute).silent = 1h;
    parts_test::socket_of(*talking).silent = 0s;
    t.table.add(link);
    t.table.add(mute);
    t.table.add(talking);
    WaitingRequests::Bounced bounced;
    EXPECT_EQ(t.table.closed(link, bounced).successor, talking);
}

TEST_F(LinkTableTest, AMemberAtAnotherMembersDialAddressDisplacesIt) {
    auto old = make_link(io, other, 1, "127.0.0.1:7001", "10.0.0.5:7001");
    t.table.add(old);
    const auto stop = serve_to(other, id_of(7));
    auto fresh = make_link(io, peer, 2, "127.0.0.1:7001", "10.0.0.5:7001");
    const auto added = t.table.add(fresh);
    EXPECT_TRUE(added.registered);
    ASSERT_EQ(added.displaced.size(), 1u);
    EXPECT_EQ(added.displaced[0], old);
    EXPECT_TRUE(stop->fired());
    EXPECT_FALSE(t.table.is_linked(other));
    EXPECT_EQ(t.table.keep_departed(old), nullptr);
    EXPECT_EQ(t.table.departed_views().size(), 1u);
}

// Two nodes that dial each other at once each register the connection that came up first and
// keep the other as a spare. The lower node id keeps its own and talks on it; the higher one
// follows it as soon as a frame arrives there; the lower one never follows the higher's. When the
// connection given up ends, both ends stand on the same single one.
TEST_F(LinkTableTest, CrossedDialsLeaveTheLowerNodeIdsConnectionAsTheOnlyLink) {
    const Uuid low = id_of(4), high = id_of(5);
    Table at_low(low), at_high(high);
    // Connection x was dialled by the low node, y by the high one; each end has its own Link.
    auto x_low = make_link(io, high, 1), y_low = make_link(io, high, 2);
    auto y_high = make_link(io, low, 1), x_high = make_link(io, low, 2);
    EXPECT_TRUE(at_low.table.add(x_low).registered);
    EXPECT_TRUE(at_high.table.add(y_high).registered);
    EXPECT_FALSE(at_low.table.add(y_low).registered);
    EXPECT_FALSE(at_high.table.add(x_high).registered);

    // Each talks on its registered link: the high node hears on its spare x, the low on its spare y.
    EXPECT_FALSE(at_low.table.follow(y_low)) << "the lower node id keeps its own connection";
    const auto followed = at_high.table.follow(x_high);
    ASSERT_TRUE(followed);
    EXPECT_EQ(followed->old, y_high);
    EXPECT_FALSE(followed->quiet);
    EXPECT_EQ(at_high.table.link_of(low), x_high);
    EXPECT_EQ(at_low.table.link_of(high), x_low);
    // Following again, or a link no longer spare, changes nothing.
    EXPECT_FALSE(at_high.table.follow(x_high));

    // y, given up, ends at both ends: neither end's link departs.
    WaitingRequests::Bounced bounced;
    EXPECT_FALSE(at_high.table.closed(y_high, bounced).registered);
    EXPECT_FALSE(at_low.table.closed(y_low, bounced).registered);
    for (auto* t : {&at_low, &at_high}) {
        const auto connections = t->table.connections();
        EXPECT_EQ(connections.links.size(), 1u);
        EXPECT_EQ(connections.peers, 1u);
    }
    EXPECT_EQ(at_low.table.link_of(high), x_low);
    EXPECT_EQ(at_high.table.link_of(low), x_high);
}

TEST_F(LinkTableTest, ARegisteredLinkUnheardSinceBeforeTheSpareCameUpIsFollowedByEitherEnd) {
    // This node has the lower id, yet its registered link has been silent for far longer than the
    // spare exists: the peer gave up on it.
    auto stale = make_link(io, peer, 1);
    parts_test::socket_of(*stale).silent = 1h;
    auto spare = make_link(io, peer, 2);
    t.table.add(stale);
    t.table.add(spare);
    const auto followed = t.table.follow(spare);
    ASSERT_TRUE(followed);
    EXPECT_TRUE(followed->quiet);
    EXPECT_EQ(t.table.link_of(peer), spare);

    // Nor is a direct spare while the link is a tunnel, by either end.
    Table low(id_of(1));
    auto tunnel = make_link(io, peer, 3, "tunnel:ep");
    parts_test::socket_of(*tunnel).silent = 1h;
    low.table.add(tunnel);
    auto direct = make_link(io, peer, 4);
    low.table.add(direct);
    EXPECT_FALSE(low.table.follow(direct));
}

TEST_F(LinkTableTest, TheEndOfALinkEndsTheWaitsOverItAloneUntilThePeerDeparts) {
    auto link = make_link(io, peer, 1);
    auto spare = make_link(io, peer, 2);
    t.table.add(link);
    t.table.add(spare);
    auto over_spare = make_waiter(io, peer, 2, OnLinkEnd::fail);
    auto over_link = make_waiter(io, peer, 1, OnLinkEnd::fail);
    auto elsewhere = make_waiter(io, other, 2, OnLinkEnd::fail);
    t.waiting.add(id_of(6), over_spare);
    t.waiting.add(id_of(7), over_link);
    t.waiting.add(id_of(8), elsewhere);

    WaitingRequests::Bounced bounced;
    t.table.closed(spare, bounced);
    EXPECT_EQ(parts_test::heard(*over_spare), asio::error::connection_aborted);
    EXPECT_FALSE(parts_test::heard(*over_link));
    EXPECT_FALSE(parts_test::heard(*elsewhere));

    // The registered link leaves; its departure, with the peer not back, ends every wait on it.
    EXPECT_TRUE(t.table.closed(link, bounced).registered);
    EXPECT_FALSE(parts_test::heard(*over_link)) << "the departure, not the table's step, settles them";
    const auto departure = t.table.departed(*link, bounced);
    EXPECT_FALSE(departure.back);
    EXPECT_EQ(parts_test::heard(*over_link), asio::error::connection_aborted);
    EXPECT_FALSE(parts_test::heard(*elsewhere));
}

TEST_F(LinkTableTest, ADepartureCountsTheStreamsThatEndedWithTheLinkAndKeepsWhatAReturnedPeerHolds) {
    auto link = make_link(io, peer, 1);
    t.table.add(link);
    serve_to(peer, id_of(7));
    serve_to(peer, id_of(8));
    WaitingRequests::Bounced bounced;
    t.table.closed(link, bounced);
    auto back = make_link(io, peer, 2);
    t.table.add(back);
    const auto departure = t.table.departed(*link, bounced);
    EXPECT_TRUE(departure.back);
    EXPECT_EQ(departure.aborted, 2u);
}

TEST_F(LinkTableTest, ACutKeepsTheLinkAsDepartedAndForgettingDropsThatToo) {
    auto link = make_link(io, peer, 1);
    auto spare = make_link(io, peer, 2);
    t.table.add(link);
    t.table.add(spare);
    const auto stop = serve_to(peer, id_of(7));
    auto cut = t.table.cut(peer);
    EXPECT_EQ(cut.link, link);
    ASSERT_EQ(cut.spares.size(), 1u);
    EXPECT_TRUE(link->retired);
    EXPECT_TRUE(spare->retired);
    EXPECT_TRUE(stop->fired());
    EXPECT_FALSE(t.table.is_linked(peer));
    EXPECT_EQ(t.table.known_members(), std::vector<Uuid>{peer});
    // Nothing to cut once the registered link is gone.
    cut = t.table.cut(peer);
    EXPECT_FALSE(cut.link);

    cut = t.table.forget(peer);
    EXPECT_FALSE(cut.link);
    EXPECT_EQ(cut.earlier, link);
    EXPECT_TRUE(t.table.known_members().empty());
}

TEST_F(LinkTableTest, NothingRegistersOnceStoppedAndClosingHandsBackEveryConnection) {
    t.table.add(make_link(io, peer, 1));
    t.table.add(make_link(io, peer, 2));
    t.table.add(make_link(io, other, 3));
    t.stopped = true;
    EXPECT_FALSE(t.table.add(make_link(io, id_of(9), 4)).registered);
    EXPECT_EQ(t.table.close_all().size(), 3u);
    EXPECT_TRUE(t.table.empty());
    EXPECT_TRUE(t.table.connections().links.empty());
}

// The table's lock is taken before the relay's and the waiting requests', which never call back
// into it: their own callers on other threads, at the same time as the table's steps, finish.
TEST_F(LinkTableTest, ItsStepsRaceThoseOfTheRelayAndTheWaitingRequestsWithoutDeadlock) {
    constexpr int kRounds = 2000;
    std::atomic<bool> go{false};
    auto steps = std::async(std::launch::async, [&] {
        while (!go) std::this_thread::yield();
        WaitingRequests::Bounced bounced;
        for (int i = 0; i < kRounds; ++i) {
            auto link = make_link(io, peer, 100 + i);
            t.table.add(link);
            t.table.serve(id_of(7), peer, std::make_shared<StreamStop>(io.get_executor()));
            t.table.closed(link, bounced);
            t.table.departed(*link, bounced);
            bounced.clear();
        }
    });
    auto parts = std::async(std::launch::async, [&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kRounds; ++i) {
            t.waiting.add(id_of(8), make_waiter(io, peer, 100 + i));
            t.relay.serve(id_of(9), peer, std::make_shared<StreamStop>(io.get_executor()));
            t.relay.peer_departed(peer, false);
            t.waiting.answered(peer, id_of(8));
            (void)t.table.answering_peers();
        }
    });
    go = true;
    for (auto* done : {&steps, &parts})
        if (done->wait_for(120s) != std::future_status::ready) {
            ADD_FAILURE() << "the table's steps and its parts' calls deadlocked";
            std::abort();
        }
}

}  // namespace
}  // namespace velk::cluster
