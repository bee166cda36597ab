// The link sender: what a send does on a full or slow link by the class of its message (a lossy
// one is dropped, a request waits for room apart, anything else cuts the peer), and the runs of
// time-outs that cut a peer unless this host stalled meanwhile.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cluster/node_parts.hpp"
#include "daemon/cluster/parts/link_sender.hpp"
#include "daemon/cluster/transport/send_class.hpp"
#include "support/log_capture.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using parts_test::id_of;
using parts_test::make_link;
using K = wire::PeerMessageKind;
namespace pm = wire::peer_message;

// A replicated change (critical) or a forwarded request (awaitable).
wire::PeerMessage message_of(K kind) {
    if (kind == K::ForwardedRequest) return wire::PeerMessage(pm::ForwardedRequest{id_of(9), "[]", 1});
    return wire::PeerMessage(pm::SessionRemoved{id_of(8)});
}

struct LinkSenderTest : ::testing::Test {
    asio::io_context io;
    std::vector<Uuid> cuts;
    std::chrono::milliseconds stall{0};
    int spawned = 0;
    LinkSender sender{LinkSender::Hooks{[this](const Uuid& peer) { cuts.push_back(peer); }, [this] { return stall; },
                                        [this](const std::shared_ptr<NodeLink>&, asio::awaitable<void> send) {
                                            ++spawned;
                                            asio::co_spawn(io, std::move(send), asio::detached);
                                        }}};
    const Uuid peer = id_of(2);
    std::shared_ptr<NodeLink> link = make_link(io, peer, 1);

    void fill(NodeLink& l, bool output = false) {
        for (std::size_t i = 0; i < kPeerQueueCapacity; ++i)
            ASSERT_EQ(l.queue->try_push(PeerFrame{false, "filler"}, output), Enqueued::queued);
    }
    // Runs the io context until `done`, or for a generous while.
    template <typename Done>
    bool run_until(Done done) {
        io.restart();
        const auto until = std::chrono::steady_clock::now() + kAwaitableSendWait + 20s;
        while (!done() && std::chrono::steady_clock::now() < until) io.run_one_for(100ms);
        return done();
    }
    // The frames queued on the main lane (and, with `output`, the output lane), taken out.
    static std::vector<std::string> taken(NodeLink& l, bool output = false) {
        std::vector<std::string> out;
        auto take = [&](boost::system::error_code, PeerFrame f) { out.push_back(f.data); };
        while ((output ? l.queue->output : l.queue->main).try_receive(take)) {
        }
        return out;
    }
};

// One message of each class offered to a link with room, a full one and a closed one.
TEST_F(LinkSenderTest, AnOfferDoesWhatItsClassSaysWithTheRoomThereIs) {
    enum class Room { some, full, closed };
    struct Case {
        K kind;
        Room room;
        bool on_its_way, cut, shed, waits;
    };
    const Case cases[] = {
        {K::SessionUpserted, Room::some, true, false, false, false},
        {K::ForwardedRequest, Room::some, true, false, false, false},
        {K::PeerMetricsAnnounce, Room::some, true, false, false, false},
        {K::SessionUpserted, Room::full, false, true, false, false},
        {K::StateSnapshot, Room::full, false, true, false, false},
        {K::ForwardedRequest, Room::full, true, false, false, true},
        {K::ForwardedResponse, Room::full, true, false, false, true},
        {K::PeerMetricsAnnounce, Room::full, true, false, true, false},
        {K::SessionOutput, Room::full, true, false, true, false},
        {K::SessionUpserted, Room::closed, false, false, false, false},
        {K::ForwardedRequest, Room::closed, false, false, false, false},
        {K::PeerMetricsAnnounce, Room::closed, false, false, false, false},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(wire::peer_message_tag(c.kind)) + " room " + std::to_string(int(c.room));
        cuts.clear();
        spawned = 0;
        auto l = make_link(io, peer, 1);
        const bool output = c.kind == K::SessionOutput;
        if (c.room == Room::full) fill(*l, output);
        if (c.room == Room::closed) l->queue->close();
        test::LogCapture log;
        EXPECT_EQ(sender.offer(l, c.kind, PeerFrame{output, "offered"}, "overload line"), c.on_its_way) << what;
        EXPECT_EQ(cuts.size(), c.cut ? 1u : 0u) << what;
        EXPECT_EQ(log.has("overload line"), c.cut) << what;
        EXPECT_EQ(l->queue->shed.load(), c.shed) << what;
        EXPECT_EQ(log.has("dropping lossy peer message: outbound channel full"), c.shed) << what;
        EXPECT_EQ(spawned, c.waits ? 1 : 0) << what;
        if (c.room == Room::some) {
            const auto queued = taken(*l, output);
            ASSERT_EQ(queued.size(), 1u) << what;
            EXPECT_EQ(queued[0], "offered") << what;
        }
        io.restart();
        io.poll();
    }
}

// The request that found no room goes out once there is some, after what was queued before it.
TEST_F(LinkSenderTest, ARequestThatFoundNoRoomGoesOutOnceThereIsSome) {
    fill(*link);
    ASSERT_TRUE(sender.offer(link, K::ForwardedRequest, PeerFrame{false, "request"}, LinkSender::kSendOverload));
    io.poll();
    // Room made while it waits lets it in behind what was there.
    auto queued = taken(*link);
    ASSERT_TRUE(run_until([&] {
        for (auto& f : taken(*link)) queued.push_back(f);
        return queued.size() == kPeerQueueCapacity + 1;
    }));
    EXPECT_EQ(queued.back(), "request");
    EXPECT_TRUE(cuts.empty());
}

// Six awaited sends in a row that ran out of time cut the peer, once; five do not.
TEST_F(LinkSenderTest, SixAwaitedSendsThatRanOutOfTimeInARowCutThePeer) {
    fill(*link);
    auto other = make_link(io, id_of(3), 2);
    fill(*other);
    test::LogCapture log;
    for (int i = 0; i < 6; ++i) sender.offer(link, K::ForwardedResponse, PeerFrame{false, "answer"}, {});
    for (int i = 0; i < 5; ++i) sender.offer(other, K::ForwardedResponse, PeerFrame{false, "answer"}, {});
    ASSERT_TRUE(run_until([&] { return log.count("awaitable send timeout to peer") == 10 && !cuts.empty(); }));
    io.poll();
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_EQ(cuts[0], peer);
    EXPECT_EQ(log.count("awaitable send timeout to peer"), 5u + 5u);
    EXPECT_EQ(log.count("awaitable timeout threshold reached - disconnecting peer to fast-fail subsequent sends"), 1u);
}

// Awaited sends throw what went wrong; one that found room clears the run of time-outs.
TEST_F(LinkSenderTest, AnAwaitedSendThrowsWhatWentWrong) {
    struct Case {
        K kind;
        bool full, closed;
        std::string error;  // empty: sent
    };
    const std::string id = peer.to_string();
    const Case cases[] = {
        {K::SessionRemoved, false, false, ""},
        {K::SessionRemoved, true, false, "peer " + id + " overloaded; disconnected"},
        {K::SessionRemoved, false, true, "peer " + id + " send failed: peer outbound channel closed"},
        {K::ForwardedRequest, true, false, "peer " + id + " send failed: peer outbound channel send timed out"},
    };
    for (const auto& c : cases) {
        auto l = make_link(io, peer, 1);
        if (c.full) fill(*l);
        if (c.closed) l->queue->close();
        std::string error = "not done";
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                try {
                    auto message = message_of(c.kind);
                    co_await sender.send_critical(l, std::move(message), nullptr);
                    error.clear();
                } catch (const std::exception& e) {
                    error = e.what();
                }
            },
            asio::detached);
        run_until([&] { return error != "not done"; });
        EXPECT_EQ(error, c.error) << wire::peer_message_tag(c.kind);
    }
}

// Two forwarded requests in a row left unanswered cut the peer; an answer between them, its
// departure, or this host's own stall while the run grew keep it.
TEST_F(LinkSenderTest, TwoUnansweredForwardsInARowCutThePeerUnlessSomethingCameBetween) {
    struct Case {
        std::string name;
        std::function<void(LinkSender&, std::chrono::milliseconds&)> between;
        bool cut;
    };
    const std::vector<Case> cases = {
        {"nothing", [](LinkSender&, std::chrono::milliseconds&) {}, true},
        {"an answer", [this](LinkSender& s, std::chrono::milliseconds&) { s.forward_answered(peer); }, false},
        {"the peer left", [this](LinkSender& s, std::chrono::milliseconds&) { s.forget(peer); }, false},
        {"another peer's answer", [](LinkSender& s, std::chrono::milliseconds&) { s.forward_answered(id_of(3)); },
         true},
        {"the host stalled", [](LinkSender&, std::chrono::milliseconds& st) { st += kLoadStallHold; }, false},
    };
    for (const auto& c : cases) {
        cuts.clear();
        stall = 0ms;
        LinkSender fresh{LinkSender::Hooks{[this](const Uuid& p) { cuts.push_back(p); }, [this] { return stall; },
                                           [](const std::shared_ptr<NodeLink>&, asio::awaitable<void>) {}}};
        test::LogCapture log;
        fresh.forward_timed_out(peer);
        c.between(fresh, stall);
        fresh.forward_timed_out(peer);
        EXPECT_EQ(cuts.size(), c.cut ? 1u : 0u) << c.name;
        EXPECT_EQ(log.has("forward response timeout threshold reached - disconnecting peer (wedged return path)"),
                  c.cut)
            << c.name;
        if (c.name == "the host stalled") {
            EXPECT_TRUE(log.has("forward response timeout threshold reached but host was load-stalled - holding peer"));
        }
    }
}

// A broadcast skips a closed link, and waits behind a snapshot in the making; lossy ones and the
// metrics skip a full link without cutting it, and a peer that beats has its metrics once a period.
TEST_F(LinkSenderTest, BroadcastsKeepToTheirLinks) {
    auto closed = make_link(io, id_of(3), 2);
    closed->queue->close();
    auto making = make_link(io, id_of(4), 3);
    making->snapshot_begins();
    test::LogCapture log;
    const wire::PeerMessage change = message_of(K::SessionRemoved);
    sender.broadcast({link, closed, making}, change);
    EXPECT_EQ(taken(*link).size(), 1u);
    EXPECT_TRUE(log.has("broadcast send failed"));
    EXPECT_TRUE(taken(*making).empty()) << "held behind the snapshot";
    NodeLink::Released released;
    EXPECT_EQ(making->snapshot_made(PeerFrame{false, "snapshot"}, released), Enqueued::queued);
    ASSERT_EQ(released.size(), 1u);
    const auto after = taken(*making);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0], "snapshot") << "what was held follows the snapshot";

    fill(*link);
    sender.broadcast_lossy({link}, PeerFrame{false, "lossy"});
    EXPECT_TRUE(link->queue->shed.load());
    EXPECT_TRUE(cuts.empty());

    auto beating = make_link(io, id_of(5), 4);
    parts_test::socket_of(*beating).beating = true;
    auto plain = make_link(io, id_of(6), 5);
    const auto t0 = std::chrono::steady_clock::now();
    const auto period = 30s;
    sender.announce_metrics({beating, plain}, PeerFrame{false, "metrics"}, t0, period);
    sender.announce_metrics({beating, plain}, PeerFrame{false, "metrics"}, t0 + 20s, period);
    sender.announce_metrics({beating, plain}, PeerFrame{false, "metrics"}, t0 + 28s, period);
    EXPECT_EQ(taken(*beating).size(), 2u) << "at once, and a pass a little early";
    EXPECT_EQ(taken(*plain).size(), 3u);
}

}  // namespace
}  // namespace velk::cluster
