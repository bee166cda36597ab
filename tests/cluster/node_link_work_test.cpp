// What a peer link starts (its reader, writer and waiting sends) and the node's own loops are
// owned by the node's task scope: a link that ends leaves nothing of it running, and the node's
// stop ends and waits for what its links and loops still run. Two nodes in one process, linked
// over loopback.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "cluster/node_parts.hpp"
#include "cluster/quiet_host.hpp"
#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/cluster/transport/peer_socket.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using parts_test::id_of;
using parts_test::QuietHost;

// Serves a forwarded request until it is cancelled, then goes on a while, until let go.
class HoldingHost : public QuietHost {
public:
    using Gate = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    explicit HoldingHost(const asio::any_io_executor& executor) : hold(executor, 1), gate(executor, 1) {}
    asio::awaitable<std::string> serve_forwarded_request(Uuid, std::string) override {
        entered = true;
        auto [ec] = co_await hold.async_receive(asio::as_tuple(asio::use_awaitable));
        cancelled = ec.failed();  // let go by the test otherwise
        co_await asio::this_coro::reset_cancellation_state();
        co_await gate.async_receive(asio::as_tuple(asio::use_awaitable));
        ended = true;
        co_return "[]";
    }
    std::atomic<bool> entered{false};
    std::atomic<bool> cancelled{false};
    std::atomic<bool> ended{false};
    Gate hold;
    Gate gate;
};

template <typename Done>
bool eventually(Done done, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return done();
}

struct NodeLinkWork : ::testing::Test {
    asio::thread_pool pool{2};
    std::shared_ptr<ClusterNode> node(int n, std::vector<ConfiguredPeer> peers = {},
                                      std::shared_ptr<NodeHost> host = std::make_shared<QuietHost>()) {
        NodeSettings settings;
        settings.node_id = id_of(n);
        settings.cluster_token = "the token";
        settings.bind_host = "127.0.0.1";
        settings.peers = std::move(peers);
        settings.tls = make_peer_tls(std::nullopt, std::nullopt);
        settings.hello_timeout = std::chrono::minutes(5);
        auto made = std::make_shared<ClusterNode>(pool.get_executor(), std::move(settings), std::move(host));
        made->start();
        return made;
    }
    // Two linked nodes, the second dialling the first.
    std::pair<std::shared_ptr<ClusterNode>, std::shared_ptr<ClusterNode>> linked(
        std::shared_ptr<NodeHost> first_host = std::make_shared<QuietHost>()) {
        auto a = node(1, {}, std::move(first_host));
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

// What the node serves for a peer outlives the link it came on, but not the node: its stop
// cancels it, and returns only once it has ended.
TEST_F(NodeLinkWork, TheStopCancelsAForwardedRequestBeingServedAndWaitsForIt) {
    auto host = std::make_shared<HoldingHost>(pool.get_executor());
    auto [a, b] = linked(host);
    auto asked = asio::co_spawn(
        pool, b->forward_request(a->node_id(), R"({"type":"list_sessions"})", 60s, ClusterNode::OnLinkEnd::fail),
        asio::use_future);
    ASSERT_TRUE(eventually([&] { return host->entered.load(); }));
    std::weak_ptr<ClusterNode> gone = a;
    a->stop();
    auto stopped = asio::co_spawn(pool, a->join(60s), asio::use_future);
    EXPECT_TRUE(eventually([&] { return host->cancelled.load(); })) << "the request went on after the stop";
    EXPECT_NE(stopped.wait_for(0s), std::future_status::ready) << "the stop ended while the request ran";
    EXPECT_GT(a->running_tasks(), 0u);
    host->hold.try_send(boost::system::error_code{});
    host->gate.try_send(boost::system::error_code{});
    EXPECT_TRUE(stopped.get());
    EXPECT_TRUE(host->ended);
    EXPECT_THROW(asked.get(), std::exception);
    a.reset();
    EXPECT_TRUE(eventually([&] { return gone.expired(); }, 5s));
    b->stop();
    EXPECT_TRUE(joined(*b));
}

// A reconnect loop whose dial hangs (the far end accepted and says nothing) ends with the stop.
TEST_F(NodeLinkWork, TheStopEndsAReconnectLoopInTheMiddleOfADial) {
    asio::ip::tcp::acceptor silent(pool, {asio::ip::make_address("127.0.0.1"), 0});
    std::optional<asio::ip::tcp::socket> held;
    std::atomic<bool> accepted{false};
    silent.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket socket) {
        if (ec) return;
        held.emplace(std::move(socket));
        accepted = true;
    });
    auto a = node(1, {{"127.0.0.1:" + std::to_string(silent.local_endpoint().port()), std::nullopt}});
    ASSERT_TRUE(eventually([&] { return accepted.load(); }));
    std::weak_ptr<ClusterNode> gone = a;
    a->stop();
    EXPECT_TRUE(joined(*a));
    a.reset();
    EXPECT_TRUE(eventually([&] { return gone.expired(); }, 5s)) << "the dial went on after the stop";
    silent.close();
    if (held) held->close();
}

}  // namespace
}  // namespace velk::cluster
