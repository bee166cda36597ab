// The node's own servers of peer messages, over the node's real state, link table and snapshot
// order, with a host that records what it is asked and the node's other steps recorded: what an
// announcement changes of the peer's link, which snapshots are applied, passed over or close their
// connection, which ownership lists are judged, and where answers and output go.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/node_parts.hpp"
#include "cluster/quiet_host.hpp"
#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/node/node_messages.hpp"
#include "daemon/cluster/parts/host_lane.hpp"
#include "daemon/cluster/parts/relayed_output.hpp"
#include "daemon/cluster/state/snapshot_order.hpp"
#include "daemon/core/task_scope.hpp"
#include "replication/cluster_state.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;
namespace pm = wire::peer_message;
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
    RecordingHost host;
    TaskScope tasks;
    std::shared_ptr<int> owner = std::make_shared<int>(0);
    std::vector<std::vector<std::uint64_t>> closed;
    std::vector<std::uint64_t> outputs;
    NodeMessageReach reach{state,
                           order,
                           table,
                           relay,
                           waiting,
                           host,
                           [this](const Uuid&, const std::vector<std::uint64_t>& ids) { closed.push_back(ids); },
                           [](std::shared_ptr<NodeLink>, pm::ForwardedRequest) {},
                           [](std::shared_ptr<NodeLink>, pm::ForwardedRequest, std::shared_ptr<MemoryHold>) {},
                           [this](const Uuid&, pm::SubscribeOutput) {
                               auto begun = std::make_shared<StartSignal>(io.get_executor());
                               begun->fire();
                               return begun;
                           },
                           [this](const Uuid&, pm::SessionOutput& o) {
                               outputs.push_back(o.seq);
                               return true;
                           },
                           [](const Uuid&, const pm::SessionResyncRequired&) {}};
    PeerServers servers;

    void SetUp() override { register_node_servers(servers); }
    void TearDown() override {
        tasks.close();
        run_all();
    }
    std::shared_ptr<NodeLink> link(std::uint64_t id) {
        auto made = make_link(io, peer, id);
        made->host_lane = std::make_shared<HostLane>(io.get_executor(), io.get_executor(), 8, "peer", owner, tasks);
        return made;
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
        std::vector<std::vector<std::uint64_t>> closed;
    };
    const std::vector<Step> steps{
        {"the first", first, 10, true, {}},
        {"an older one while the applied one's connection stands", second, 5, false, {}},
        {"a newer one on the spare", second, 11, true, {}},
    };
    std::vector<std::uint64_t> applied;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        serve(step.on, snapshot_at(step.version));
        if (step.applied) applied.push_back(step.version);
        EXPECT_EQ(host.snapshots, applied);
        EXPECT_EQ(closed, step.closed);
    }
    // The connection it came on ended: an older one may be of the peer's later run, and only a
    // new link tells.
    order.ended(peer, 2, 4);
    serve(third, snapshot_at(7));
    EXPECT_EQ(host.snapshots, applied);
    EXPECT_EQ(closed, (std::vector<std::vector<std::uint64_t>>{{3}}));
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
    pm::SessionOutput output;
    output.seq = 9;
    serve(registered, wire::PeerMessage(output));
    EXPECT_EQ(outputs, std::vector<std::uint64_t>{9});
    // A subscription's server returns once its stream has begun.
    serve(registered, wire::PeerMessage(pm::SubscribeOutput{Uuid::new_v4(), Uuid::new_v4(), std::nullopt}));
}

}  // namespace
}  // namespace velk::cluster
