// What a peer link starts (its reader, writer and waiting sends) and the node's own loops are
// owned by the node's task scope: a link that ends leaves nothing of it running, and the node's
// stop ends and waits for what its links and loops still run. Two nodes in one process, linked
// over loopback.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <thread>

#include "cluster/node_parts.hpp"
#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/cluster/transport/peer_socket.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using parts_test::id_of;

class QuietHost : public NodeHost {
public:
    asio::awaitable<void> replicated_change(wire::StateMutation) override { co_return; }
    asio::awaitable<void> forwarded_mutation(Uuid, wire::StateMutation) override { co_return; }
    asio::awaitable<void> snapshot_applied(SnapshotReport) override { co_return; }
    asio::awaitable<std::string> serve_forwarded_request(Uuid, std::string) override { co_return "[]"; }
    asio::awaitable<void> stream_session_output(Uuid, std::optional<std::uint64_t>, OutputRelay) override { co_return; }
    asio::awaitable<void> peer_pty_input(Uuid, std::string, std::string) override { co_return; }
    wire::NodeMetadata metadata() override { return {}; }
};

template <typename Done>
bool eventually(Done done, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return done();
}

struct NodeLinkWork : ::testing::Test {
    asio::thread_pool pool{2};
    std::shared_ptr<ClusterNode> node(int n, std::vector<ConfiguredPeer> peers = {}) {
        NodeSettings settings;
        settings.node_id = id_of(n);
        settings.cluster_token = "the token";
        settings.bind_host = "127.0.0.1";
        settings.peers = std::move(peers);
        settings.tls = make_peer_tls(std::nullopt, std::nullopt);
        auto made = std::make_shared<ClusterNode>(pool.get_executor(), std::move(settings), std::make_shared<QuietHost>());
        made->start();
        return made;
    }
    // Two linked nodes, the second dialling the first.
    std::pair<std::shared_ptr<ClusterNode>, std::shared_ptr<ClusterNode>> linked() {
        auto a = node(1);
        auto b = node(2, {{"127.0.0.1:" + std::to_string(a->listening_port()), a->node_id()}});
        EXPECT_TRUE(eventually([&] { return a->is_connected(b->node_id()) && b->is_connected(a->node_id()); }));
        return {a, b};
    }
    bool joined(ClusterNode& n) { return asio::co_spawn(pool, n.join(30s), asio::use_future).get(); }
    ~NodeLinkWork() override { pool.join(); }
};

TEST_F(NodeLinkWork, ALinkThatEndsLeavesNothingOfItRunning) {
    auto [a, b] = linked();
    EXPECT_GT(a->link_tasks(), 0u) << "the link's reader and writer";
    // Cut here, and refused when it dials again: nothing of the link may go on here.
    a->mark_removed(b->node_id());
    a->disconnect_peer(b->node_id());
    EXPECT_TRUE(eventually([&] { return !a->is_connected(b->node_id()) && a->link_tasks() == 0; }))
        << a->link_tasks() << " tasks of its links still run";
    a->stop();
    b->stop();
    EXPECT_TRUE(joined(*a));
    EXPECT_TRUE(joined(*b));
}

TEST_F(NodeLinkWork, TheStopEndsAndWaitsForWhatItsLinksAndLoopsRun) {
    auto [a, b] = linked();
    std::weak_ptr<ClusterNode> gone = a;
    a->stop();
    ASSERT_TRUE(joined(*a));
    EXPECT_EQ(a->link_tasks(), 0u);
    a.reset();
    // Nothing it started holds it once its stop was waited for.
    EXPECT_TRUE(eventually([&] { return gone.expired(); }, 5s));
    b->stop();
    EXPECT_TRUE(joined(*b));
}

}  // namespace
}  // namespace velk::cluster
