// The node's own servers of peer messages, over the node's real parts (its state, link table,
// snapshot order, link lifecycle, forwarded serving and remote output), with a host and sends that
// record what they are asked: what an announcement changes of the peer's link, which snapshots are
// applied, passed over or close their connection, which ownership lists are judged, where answers
// and output go, and what is served apart from the link.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/node_parts.hpp"
#include "cluster/quiet_host.hpp"
#include "daemon/cluster/node/forwarded_serving.hpp"
#include "daemon/cluster/node/link_lifecycle.hpp"
#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/node/node_messages.hpp"
#include "daemon/cluster/node/remote_output.hpp"
#include "daemon/cluster/parts/dial_wake.hpp"
#include "daemon/cluster/parts/host_lane.hpp"
#include "daemon/cluster/parts/link_sender.hpp"
#include "daemon/cluster/parts/relayed_output.hpp"
#include "daemon/cluster/parts/wedge_detector.hpp"
#include "daemon/cluster/state/snapshot_order.hpp"
#include "daemon/cluster/transport/peer_socket.hpp"
#include "daemon/core/task_scope.hpp"
#include "replication/cluster_state.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;
namespace pm = wire::peer_message;
using namespace std::chrono_literals;
using parts_test::id_of;
using parts_test::make_link;

class RecordingHost : public parts_test::QuietHost {
public:
    boost::asio::awaitable<void> snapshot_applied(SnapshotReport report) override {
        snapshots.push_back(report.sender_version);
        co_return;
    }
    boost::asio::awaitable<void> sessions_announced(Uuid, std::vector<Uuid> listed, std::vector<Uuid>) override {
        announced.push_back(listed.size());
        co_return;
    }
    void peer_metadata_changed() override { ++metadata_changes; }

    std::vector<std::uint64_t> snapshots;
    std::vector<std::size_t> announced;
    int metadata_changes = 0;
};

struct NodeMessagesTest : ::testing::Test {
    asio::io_context io;
    const Uuid self = id_of(1), peer = id_of(2);
    std::atomic<bool> stopped{false};
    replication::ClusterState state{self};
    SnapshotOrder order;
    RelayedOutput relay{self};
    WaitingRequests waiting;
    LinkTable table{self, stopped, relay, waiting};
    WedgeDetector wedge;
    RecordingHost host;
    TaskScope tasks;
    TaskScope links{tasks};
    std::shared_ptr<int> owner = std::make_shared<int>(0);
    std::vector<std::shared_ptr<NodeLink>> made;
    // What the node's parts sent and asked the host.
    std::vector<pm::ForwardedResponse> answers;
    std::vector<std::string> served;
    std::vector<Uuid> streamed;

    LinkSender sender{parts_test::sender_hooks(io, lifecycle)};
    LinkLifecycle lifecycle{
        LinkLifecycle::Parts{table, sender, wedge, order, links, stopped, {}},
        LinkLifecycle::Hooks{[this] { return std::shared_ptr<const void>(owner); },
                             [](const std::shared_ptr<NodeLink>&) {},
                             [] {},
                             [](const PeerView&) {},
                             {},
                             [](std::shared_ptr<NodeLink>, wire::PeerMessage,
                                std::shared_ptr<MemoryHold>) -> asio::awaitable<void> { co_return; },
                             [](const std::shared_ptr<NodeLink>&, const PeerFrame&) {},
                             [](const NodeLink&) {},
                             [](const Uuid&) { return std::vector<std::shared_ptr<DialWake>>{}; },
                             [](LinkLifecycle::Bounced) {}}};
    ForwardedServing serving{
        ForwardedServing::Parts{self, table, tasks, stopped, io.get_executor(), 1s, nullptr},
        ForwardedServing::Hooks{
            [this] { return std::shared_ptr<const void>(owner); },
            [this](Uuid, wire::PeerMessage message, std::shared_ptr<FrameReceipt> receipt) -> asio::awaitable<void> {
                answers.push_back(*message.get_if<pm::ForwardedResponse>());
                receipt->settle(FrameFate::written);
                co_return;
            },
            [](std::string) -> asio::awaitable<std::optional<NodeHost::AnswerBytes>> {
                co_return NodeHost::AnswerBytes{1024, false};
            },
            [this](Uuid, std::string payload) -> asio::awaitable<std::string> {
                served.push_back(std::move(payload));
                co_return "[]";
            }}};
    RemoteOutput output{
        self, RemoteOutput::Parts{relay, table, state, tasks, stopped, io.get_executor()},
        RemoteOutput::Hooks{
            [this] { return std::shared_ptr<const void>(owner); },
            [](const Uuid&, const wire::PeerMessage&) { return true; }, [](const wire::PeerMessage&) {},
            [](Uuid, wire::PeerMessage) -> asio::awaitable<void> { co_return; },
            [](Uuid, pm::SessionOutput) -> asio::awaitable<bool> { co_return true; },
            [](Uuid, std::string, std::chrono::milliseconds) -> asio::awaitable<std::string> { co_return "[]"; },
            [this](Uuid session_id, std::optional<std::uint64_t>, OutputRelay sink) -> asio::awaitable<void> {
                streamed.push_back(session_id);
                sink.begun();
                co_return;
            }}};
    NodeMessageReach reach{state, order, table, relay, waiting, host, lifecycle, serving, output};
    PeerServers servers;

    void SetUp() override { register_node_servers(servers); }
    void TearDown() override {
        tasks.close();
        run_all();
    }
    std::shared_ptr<NodeLink> link(std::uint64_t id) {
        auto link = make_link(io, peer, id);
        link->host_lane = std::make_shared<HostLane>(io.get_executor(), io.get_executor(), 8, "peer", owner, tasks);
        link->tasks = std::make_unique<TaskScope>(links);
        made.push_back(link);
        return link;
    }
    void run_all() {
        io.restart();
        io.run();
    }
    // Serves `message` as read on `on`, and runs until everything it started is done.
    void serve(const std::shared_ptr<NodeLink>& on, wire::PeerMessage message) {
        const auto* entry = servers.find(message.kind());
        ASSERT_NE(entry, nullptr);
        PeerCall call;
        call.from = on->node_id;
        call.message = std::move(message);
        call.executor = io.get_executor();
        call.link = std::make_shared<NodeMessageContext>(owner, reach, on);
        std::exception_ptr failed;
        bool done = false;
        asio::co_spawn(io, entry->server(std::move(call)), [&](std::exception_ptr e) {
            failed = e;
            done = true;
        });
        run_all();
        ASSERT_TRUE(done);
        if (failed) std::rethrow_exception(failed);
    }
    // The links this node closed.
    std::vector<std::uint64_t> closed() const {
        std::vector<std::uint64_t> out;
        for (const auto& l : made)
            if (l->retired && parts_test::socket_of(*l).closed) out.push_back(l->link_id);
        return out;
    }
    static wire::PeerMessage snapshot_at(std::uint64_t version) {
        pm::StateSnapshot snapshot;
        snapshot.state.version = version;
        return wire::PeerMessage(std::move(snapshot));
    }
};

TEST_F(NodeMessagesTest, AnnouncementsChangeWhatThePeersLinkHolds) {
    auto registered = link(1);
    table.add(registered);
    pm::PeerMetricsAnnounce metrics;
    metrics.metrics.avg_cpu_pct = 42;
    serve(registered, wire::PeerMessage(metrics));
    ASSERT_TRUE(table.link_of(peer)->metrics);
    EXPECT_EQ(table.link_of(peer)->metrics->avg_cpu_pct, 42);
    EXPECT_EQ(host.metadata_changes, 0);

    serve(registered, wire::PeerMessage(pm::PeerCliVersionAnnounce{"1.2.3"}));
    EXPECT_EQ(table.link_of(peer)->metadata.cli_version, "1.2.3");
    EXPECT_EQ(host.metadata_changes, 1);
}

TEST_F(NodeMessagesTest, ASnapshotIsAppliedPassedOverOrClosesItsConnectionByItsOrder) {
    auto first = link(1), second = link(2), third = link(3);
    table.add(first);
    table.add(second);  // a spare of the registered first
    struct Step {
        const char* what;
        std::shared_ptr<NodeLink> on;
        std::uint64_t version;
        bool applied;
    };
    const std::vector<Step> steps{
        {"the first", first, 10, true},
        {"an older one while the applied one's connection stands", second, 5, false},
        {"a newer one on the spare", second, 11, true},
    };
    std::vector<std::uint64_t> applied;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        serve(step.on, snapshot_at(step.version));
        if (step.applied) applied.push_back(step.version);
        EXPECT_EQ(host.snapshots, applied);
        EXPECT_TRUE(closed().empty());
    }
    // The connection it came on ended: an older one may be of the peer's later run, and only a
    // new link tells.
    order.ended(peer, 2, 4);
    table.add(third);
    serve(third, snapshot_at(7));
    EXPECT_EQ(host.snapshots, applied);
    EXPECT_EQ(closed(), std::vector<std::uint64_t>{3});
}

TEST_F(NodeMessagesTest, OnlyTheRegisteredLinksOwnershipListIsJudged) {
    auto registered = link(1), spare = link(2);
    table.add(registered);
    table.add(spare);
    serve(spare, wire::PeerMessage(pm::SessionOwnershipAnnounce{{Uuid::new_v4()}}));
    EXPECT_TRUE(host.announced.empty());
    serve(registered, wire::PeerMessage(pm::SessionOwnershipAnnounce{{Uuid::new_v4(), Uuid::new_v4()}}));
    EXPECT_EQ(host.announced, std::vector<std::size_t>{2});
}

TEST_F(NodeMessagesTest, AnswersAndOutputGoWhereTheNodeTakesThem) {
    auto registered = link(1);
    table.add(registered);
    const auto request = Uuid::new_v4();
    auto waiter = parts_test::make_waiter(io, peer, 1);
    waiting.add(request, waiter);
    serve(registered, wire::PeerMessage(pm::ForwardedResponse{request, "[]"}));
    EXPECT_TRUE(waiter->answered);
    EXPECT_EQ(parts_test::heard(*waiter), boost::system::error_code{});

    // This node's subscription to a session of the peer's takes its output and its resync.
    const Uuid subscriber = Uuid::new_v4(), follower = Uuid::new_v4(), session = Uuid::new_v4();
    std::vector<std::string> got;
    relay.open(subscriber,
               std::make_shared<RemoteSubscription>(peer, session, std::nullopt, follower,
                                                    [&](std::uint64_t, std::shared_ptr<const std::string> data) {
                                                        got.push_back(*data);
                                                        return true;
                                                    }),
               follower);
    serve(registered, wire::PeerMessage(pm::SessionOutput{subscriber, 9, "out"}));
    serve(registered, wire::PeerMessage(pm::SessionResyncRequired{subscriber, session, 9}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "out");
    EXPECT_TRUE(got[1].starts_with("__STATUS__:"));
}

// What the peer asks is served apart from its link: its request answered, its subscription
// streamed (its server returns once the stream has begun).
TEST_F(NodeMessagesTest, ThePeersRequestsAndSubscriptionsAreServedApartFromItsLink) {
    auto registered = link(1);
    table.add(registered);
    const auto request = Uuid::new_v4();
    const std::string payload = R"({"type":"kill_session","session_id":"00000000-0000-4000-8000-000000000009"})";
    serve(registered, wire::PeerMessage(pm::ForwardedRequest{request, payload, 4}));
    EXPECT_EQ(served, std::vector<std::string>{payload});
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].request_id, request);

    const Uuid session = Uuid::new_v4();
    serve(registered, wire::PeerMessage(pm::SubscribeOutput{Uuid::new_v4(), session, std::nullopt}));
    EXPECT_EQ(streamed, std::vector<Uuid>{session});
}

}  // namespace
}  // namespace velk::cluster
