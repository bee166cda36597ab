// The links' lifecycle: an admitted link's reader and writer, its end run once whatever brings
// it, a peer's links giving way to one another, the departure when its last link ends, the cut
// for overload and the catch-up of a link that dropped messages. Over connections the test feeds
// and breaks, with the node's real link table, sender and waiting requests.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cluster/node_parts.hpp"
#include "daemon/cluster/node/link_lifecycle.hpp"
#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/parts/dial_wake.hpp"
#include "daemon/cluster/parts/link_sender.hpp"
#include "daemon/cluster/parts/relayed_output.hpp"
#include "daemon/cluster/parts/wedge_detector.hpp"
#include "daemon/cluster/state/snapshot_order.hpp"
#include "support/log_capture.hpp"
#include "wire/messages.hpp"
#include "wire/output_frame.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using parts_test::id_of;
using K = wire::PeerMessageKind;
namespace pm = wire::peer_message;

// A connection whose far end the test plays: it hands the reader what the test delivers, fails a
// read or a write when told, and ends once closed.
class HeldSocket : public PeerSocket {
public:
    explicit HeldSocket(asio::any_io_executor executor) : executor_(executor), incoming_(executor, 16) {}
    asio::awaitable<std::optional<PeerFrame>> read() override {
        auto [ec, frame] = co_await incoming_.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
        if (frame.data == kBroken) throw std::runtime_error("connection reset by peer");
        co_return frame;
    }
    asio::awaitable<void> write(PeerFrame frame) override {
        if (write_fails) throw std::runtime_error("broken pipe");
        written.push_back(std::move(frame.data));
        co_return;
    }
    void close() override {
        closed = true;
        incoming_.close();
    }
    const std::string& remote_text() const override { return remote_; }
    std::string remote_ip() const override { return "127.0.0.1"; }
    asio::any_io_executor executor() const override { return executor_; }
    void set_read_limit(std::size_t) override {}

    void deliver(const wire::PeerMessage& message) {
        incoming_.try_send(boost::system::error_code{}, PeerFrame{false, wire::serialize_peer_message(message)});
    }
    void deliver_output(const pm::SessionOutput& output) {
        incoming_.try_send(boost::system::error_code{}, PeerFrame{true, wire::encode_peer_output_frame(output)});
    }
    void break_read() { incoming_.try_send(boost::system::error_code{}, PeerFrame{false, kBroken}); }

    bool write_fails = false;
    bool closed = false;
    std::vector<std::string> written;

private:
    static constexpr const char* kBroken = "broken";
    asio::any_io_executor executor_;
    std::string remote_ = "127.0.0.1:1";
    asio::experimental::concurrent_channel<void(boost::system::error_code, PeerFrame)> incoming_;
};

wire::PeerMessage some_message() { return wire::PeerMessage(pm::SessionRemoved{id_of(90)}); }

struct LinkLifecycleTest : ::testing::Test {
    asio::io_context io;
    const Uuid own = id_of(5);
    const Uuid peer = id_of(2);
    std::atomic<bool> stopped{false};
    RelayedOutput relay{own};
    WaitingRequests waiting;
    LinkTable table{own, stopped, relay, waiting};
    WedgeDetector wedge;
    SnapshotOrder order;
    TaskScope node_scope;
    TaskScope links{node_scope};
    std::shared_ptr<int> owner = std::make_shared<int>(0);

    // What the lifecycle told its owner.
    std::vector<const PeerSocket*> snapshots;
    std::vector<const PeerSocket*> ended;
    std::vector<Uuid> connected, dialled;
    int membership_changes = 0;
    int messages = 0;
    std::function<bool(const wire::PeerMessage&)> handling_fails;
    std::vector<LinkLifecycle::Bounced> graces;
    std::vector<std::shared_ptr<HeldSocket>> sockets;
    std::shared_ptr<DialWake> dial_wake = std::make_shared<DialWake>(io.get_executor());

    LinkSender sender{parts_test::sender_hooks(io, lifecycle)};
    LinkLifecycle lifecycle{
        LinkLifecycle::Parts{table, sender, wedge, order, links, stopped, {}},
        LinkLifecycle::Hooks{[this] { return std::shared_ptr<const void>(owner); },
                             [this](const std::shared_ptr<NodeLink>& link) {
                                 snapshots.push_back(link->socket.get());
                                 link->queue->try_push(PeerFrame{false, "snapshot"}, false);
                             },
                             [this] { ++membership_changes; },
                             [this](const PeerView& v) { connected.push_back(v.node_id); },
                             {},
                             [this](std::shared_ptr<NodeLink>, wire::PeerMessage message,
                                    std::shared_ptr<MemoryHold>) -> asio::awaitable<void> {
                                 ++messages;
                                 if (handling_fails && handling_fails(message))
                                     throw std::runtime_error("no such subscriber");
                                 co_return;
                             },
                             [](const std::shared_ptr<NodeLink>&, const PeerFrame&) {},
                             [this](const NodeLink& link) { ended.push_back(link.socket.get()); },
                             [this](const Uuid& p) {
                                 dialled.push_back(p);
                                 return std::vector<std::shared_ptr<DialWake>>{dial_wake};
                             },
                             [this](LinkLifecycle::Bounced bounced) { graces.push_back(std::move(bounced)); }}};

    ~LinkLifecycleTest() override {
        stopped = true;
        for (const auto& link : table.close_all()) link->close();
        node_scope.close();
        run_until([&] { return links.running() == 0; });
    }

    std::shared_ptr<HeldSocket> admit(const Uuid& from, std::string addr = "127.0.0.1:7001",
                                      std::optional<std::string> dial_addr = std::nullopt) {
        auto socket = std::make_shared<HeldSocket>(io.get_executor());
        sockets.push_back(socket);  // what the records point at stays distinct
        lifecycle.admit(socket, {from, std::move(addr), std::move(dial_addr), {}, true});
        settle();
        return socket;
    }
    // Runs what is ready until nothing is.
    void settle() {
        io.restart();
        io.poll();
    }
    // Runs the io context until `done`, or for a generous while.
    template <typename Done>
    bool run_until(Done done, std::chrono::steady_clock::duration limit = 20s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < until) {
            io.restart();
            io.run_one_for(20ms);
        }
        return done();
    }
    std::size_t ends_of(const std::shared_ptr<HeldSocket>& socket) const {
        return std::count(ended.begin(), ended.end(), socket.get());
    }
    std::size_t snapshots_to(const std::shared_ptr<HeldSocket>& socket) const {
        return std::count(snapshots.begin(), snapshots.end(), socket.get());
    }
    const PeerSocket* registered(const Uuid& p) const {
        const auto link = table.link_of(p);
        return link ? link->socket.get() : nullptr;
    }
};

// However a link ends, its end runs once, and the peer departs but when the node stopped.
TEST_F(LinkLifecycleTest, ALinksEndRunsOnceWhateverEndsIt) {
    struct Case {
        std::string name;
        std::function<void(LinkLifecycleTest&, HeldSocket&)> end;
        bool departs;
    };
    const std::vector<Case> cases = {
        {"a read error", [](LinkLifecycleTest&, HeldSocket& s) { s.break_read(); }, true},
        {"the far end closed", [](LinkLifecycleTest&, HeldSocket& s) { s.close(); }, true},
        {"a write error",
         [](LinkLifecycleTest& t, HeldSocket& s) {
             s.write_fails = true;
             t.table.link_of(t.peer)->queue->try_push(PeerFrame{false, "change"}, false);
         },
         true},
        {"a cut for overload", [](LinkLifecycleTest& t, HeldSocket&) { t.lifecycle.cut(t.peer); }, true},
        {"an unordered snapshot",
         [](LinkLifecycleTest& t, HeldSocket&) { t.lifecycle.close(t.peer, {t.table.link_of(t.peer)->link_id}); },
         true},
        {"a disconnect", [](LinkLifecycleTest& t, HeldSocket&) { t.lifecycle.disconnect(t.peer); }, true},
        {"the node's stop",
         [](LinkLifecycleTest& t, HeldSocket&) {
             t.stopped = true;
             for (const auto& link : t.table.close_all()) link->close();
         },
         false},
    };
    for (const auto& c : cases) {
        stopped = false;
        membership_changes = 0;
        dialled.clear();
        auto socket = admit(peer);
        ASSERT_EQ(registered(peer), socket.get()) << c.name;
        EXPECT_EQ(links.running(), 2u) << c.name << ": its reader and its writer";
        EXPECT_EQ(snapshots_to(socket), 1u) << c.name;
        EXPECT_EQ(membership_changes, 1) << c.name;
        c.end(*this, *socket);
        ASSERT_TRUE(run_until([&] { return links.running() == 0; })) << c.name << ": the link's tasks run on";
        settle();
        EXPECT_EQ(ends_of(socket), 1u) << c.name;
        EXPECT_TRUE(socket->closed) << c.name;
        EXPECT_EQ(registered(peer), nullptr) << c.name;
        EXPECT_EQ(membership_changes, c.departs ? 2 : 1) << c.name;
        EXPECT_EQ(dialled, c.departs ? std::vector<Uuid>{peer} : std::vector<Uuid>{}) << c.name;
    }
}

// A second link of the peer, or one of another member at its address, takes over from the first;
// the first's end leaves it in the table and announces no second departure.
TEST_F(LinkLifecycleTest, ALinkThatGaveWayEndsWithoutTouchingTheOneThatTookOver) {
    struct Case {
        std::string name;
        Uuid second_peer;
        std::string second_addr;
        bool talk_on_second;  // the peer talks on the second connection
        int membership_changes;
        std::vector<Uuid> departed;
    };
    const Uuid other = id_of(3);
    const std::vector<Case> cases = {
        {"a tunnel link in place of a direct one", peer, "tunnel:endpoint", false, 1, {}},
        {"the connection the peer talks on", peer, "127.0.0.1:7002", true, 2, {}},
        {"another member at its address", other, "127.0.0.1:7001", false, 3, {peer}},
    };
    for (const auto& c : cases) {
        membership_changes = 0;
        dialled.clear();
        auto first = admit(peer, "127.0.0.1:7001", "127.0.0.1:7001");
        auto second = admit(c.second_peer, c.second_addr, c.second_addr);
        if (c.talk_on_second) second->deliver(some_message());
        // The first gives way: it is closed, or its writer ends once it has sent what it holds.
        ASSERT_TRUE(run_until([&] { return ends_of(first) == 1; })) << c.name;
        settle();
        EXPECT_EQ(ends_of(first), 1u) << c.name;
        EXPECT_EQ(registered(c.second_peer), second.get()) << c.name;
        EXPECT_EQ(ends_of(second), 0u) << c.name;
        EXPECT_EQ(membership_changes, c.membership_changes) << c.name;
        EXPECT_EQ(dialled, c.departed) << c.name;
        second->close();
        ASSERT_TRUE(run_until([&] { return links.running() == 0; })) << c.name;
    }
}

// With a spare standing, the end of the registered link hands over to it (which gets the
// snapshot), and the peer departs only once the spare ends too: its silence forgotten, its dial
// loops woken, and what waited on an answer over it left to the grace.
TEST_F(LinkLifecycleTest, ThePeerDepartsOnlyWhenItsLastLinkEnds) {
    auto first = admit(peer);
    auto spare = admit(peer, "127.0.0.1:7002");
    EXPECT_EQ(links.running(), 3u) << "a reader and a writer for the link, a reader for the spare";
    first->deliver(some_message());
    ASSERT_TRUE(run_until([&] { return messages == 1; }));
    ASSERT_TRUE(wedge.last_heard(peer));
    auto waiter = parts_test::make_waiter(io, peer, table.link_of(peer)->link_id);
    waiting.add(id_of(70), waiter);

    first->break_read();
    ASSERT_TRUE(run_until([&] { return ends_of(first) == 1; }));
    EXPECT_EQ(registered(peer), spare.get());
    EXPECT_EQ(snapshots_to(spare), 1u);
    EXPECT_EQ(connected, (std::vector<Uuid>{peer, peer}));
    EXPECT_TRUE(dialled.empty());
    EXPECT_TRUE(wedge.last_heard(peer)) << "not forgotten while the peer is linked";
    ASSERT_EQ(graces.size(), 1u);
    EXPECT_EQ(graces[0].at(0).first, waiter);

    spare->break_read();
    ASSERT_TRUE(run_until([&] { return ends_of(spare) == 1 && !dialled.empty(); }));
    EXPECT_EQ(dialled, std::vector<Uuid>{peer});
    EXPECT_EQ(membership_changes, 3);
    EXPECT_FALSE(wedge.last_heard(peer));
    const auto departed = table.departed_views();
    ASSERT_EQ(departed.size(), 1u);
    EXPECT_EQ(departed[0].node_id, peer);
}

// A change that finds the link's queue full cuts the peer: the line says why, both of its
// connections close, it departs once and is kept among the departed.
TEST_F(LinkLifecycleTest, AnOverloadCutClosesThePeersConnectionsAndSaysWhy) {
    auto socket = admit(peer);
    auto spare = admit(peer, "127.0.0.1:7002");
    const auto link = table.link_of(peer);
    while (link->queue->try_push(PeerFrame{false, "filler"}, false) == Enqueued::queued) {
    }
    test::LogCapture log;
    EXPECT_FALSE(sender.offer(link, K::SessionRemoved, PeerFrame{false, "change"}, LinkSender::kSendOverload));
    EXPECT_TRUE(log.has(std::string(LinkSender::kSendOverload)));
    EXPECT_EQ(log.count("peer disconnected for overload - reconnect will resnapshot"), 1u);
    EXPECT_TRUE(socket->closed);
    EXPECT_TRUE(spare->closed);
    ASSERT_TRUE(run_until([&] { return links.running() == 0; }));
    EXPECT_EQ(ends_of(socket), 1u);
    EXPECT_EQ(ends_of(spare), 1u);
    EXPECT_EQ(registered(peer), nullptr);
    EXPECT_EQ(membership_changes, 2);
    EXPECT_EQ(dialled, std::vector<Uuid>{peer});
    const auto departed = table.departed_views();
    ASSERT_EQ(departed.size(), 1u);
    EXPECT_EQ(departed[0].node_id, peer);
}

// A link whose queue dropped a lossy message catches its peer up once the queue drains: another
// snapshot, and the peer connected again; once.
TEST_F(LinkLifecycleTest, ALinkThatDroppedMessagesCatchesItsPeerUpOnceDrained) {
    auto socket = admit(peer);
    const auto link = table.link_of(peer);
    while (link->queue->try_push(PeerFrame{false, "filler"}, false) == Enqueued::queued) {
    }
    test::LogCapture log;
    EXPECT_TRUE(sender.offer(link, K::PeerMetricsAnnounce, PeerFrame{false, "metrics"}, {}));
    ASSERT_TRUE(link->queue->shed);
    ASSERT_TRUE(run_until([&] { return snapshots_to(socket) == 2; }));
    ASSERT_TRUE(run_until([&] { return socket->written.size() >= 2 && socket->written.back() == "snapshot"; }));
    EXPECT_EQ(log.count("peer link drained after messages to it were dropped - catching it up"), 1u);
    EXPECT_EQ(connected, (std::vector<Uuid>{peer, peer}));
    EXPECT_EQ(snapshots_to(socket), 2u);
}

// A message whose handling fails, text or session output, is dropped with a line, and the link
// reads on.
TEST_F(LinkLifecycleTest, AMessageWhoseHandlingFailsLeavesTheLinkReading) {
    handling_fails = [](const wire::PeerMessage&) { return true; };
    auto socket = admit(peer);
    test::LogCapture log;
    socket->deliver_output(pm::SessionOutput{id_of(40), 1, "out"});
    socket->deliver(some_message());
    ASSERT_TRUE(run_until([&] { return messages == 2; })) << "the reader ended at the first failure";
    EXPECT_EQ(log.count("peer message handling failed"), 2u);
    EXPECT_EQ(registered(peer), socket.get());
    EXPECT_EQ(ends_of(socket), 0u);
    EXPECT_FALSE(socket->closed);
}

}  // namespace
}  // namespace velk::cluster
