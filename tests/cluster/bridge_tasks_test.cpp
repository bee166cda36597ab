// What the cluster starts in the daemon when its membership changes (this node's sessions
// announced again to whoever joined) is the cluster module's own work: it runs in the scope the
// module hands its bridge, not in the session table's; once that scope is closed (the module's
// stop) nothing more starts there, and its join returns only once the work in hand has ended.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>

#include "cluster/node_parts.hpp"
#include "cluster/quiet_host.hpp"
#include "daemon/app/module_needs.hpp"
#include "daemon/app/node_start_parts.hpp"
#include "daemon/cluster/cluster_bridge.hpp"
#include "daemon/cluster/node/cluster_node.hpp"
#include "daemon/cluster/transport/peer_socket.hpp"
#include "daemon/core/cluster_sessions.hpp"
#include "daemon/core/one_shot.hpp"
#include "daemon/core/task_scope.hpp"
#include "sessions/session_fixture.hpp"
#include "support/test_daemon_state.hpp"

namespace velk::test {
namespace {

// A cluster whose answer to who owns a session waits until `release` fires.
class HeldOwnerAnswers final : public ClusterLink, public ClusterSessions {
public:
    Uuid id = Uuid::new_v4();
    OneShot release;
    std::atomic<int> asked{0};

    Uuid node_id() const override { return id; }
    boost::asio::awaitable<SessionOwner> state_session_owner(Uuid) override {
        ++asked;
        co_await release.wait();
        co_return SessionOwner{};
    }
};

class ClusterBridgeTasks : public SessionFixture {};

TEST_F(ClusterBridgeTasks, AReassertionRunsInTheModulesScopeAndEndsWithIt) {
    auto link = std::make_shared<HeldOwnerAnswers>();
    manager_->ownership().set_link(link);
    start_shell();
    auto state = test_daemon_state();
    state->session_manager = manager_;
    auto tasks = std::make_shared<TaskScope>();
    cluster::ClusterBridge bridge(node_start_parts(state), {}, needs_from<cluster::ClusterNeeds>(state, cluster_needs),
                                  tasks);
    const auto table_tasks = manager_->tasks().running();

    bridge.membership_changed();
    ASSERT_TRUE(wait_until([&] { return link->asked.load() == 1; }));
    EXPECT_EQ(tasks->running(), 1u);
    EXPECT_EQ(manager_->tasks().running(), table_tasks);

    tasks->close();
    auto joined = boost::asio::co_spawn(runtime_.executor(), tasks->join(), boost::asio::use_future);
    // A closed scope starts no other; the one in hand is let finish.
    bridge.membership_changed();
    EXPECT_EQ(tasks->running(), 1u);
    EXPECT_NE(joined.wait_for(std::chrono::seconds(0)), std::future_status::ready);

    link->release.fire();
    ASSERT_EQ(joined.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(tasks->running(), 0u);
    EXPECT_EQ(link->asked.load(), 1);
}

// Every peer refusing this node's token starts its leave: the module's work too, which the
// module's stop closes and waits for, not the daemon's.
TEST_F(ClusterBridgeTasks, TheLeaveAfterARefusedTokenRunsInTheModulesScopeAndEndsWithIt) {
    start_shell();
    auto state = test_daemon_state();
    state->session_manager = manager_;
    auto tasks = std::make_shared<TaskScope>();
    OneShot release;
    std::atomic<int> leaves{0};
    cluster::NodeHooks::Leave leave = [&](std::shared_ptr<cluster::ClusterNode>) -> boost::asio::awaitable<void> {
        ++leaves;
        co_await release.wait();
    };
    auto bridge = std::make_shared<cluster::ClusterBridge>(
        node_start_parts(state), leave, needs_from<cluster::ClusterNeeds>(state, cluster_needs), tasks);
    cluster::NodeSettings settings;
    settings.node_id = cluster::parts_test::id_of(1);
    settings.cluster_token = "the token";
    settings.bind_host = "127.0.0.1";
    settings.tls = cluster::make_peer_tls(std::nullopt, std::nullopt);
    auto node = std::make_shared<cluster::ClusterNode>(runtime_.executor(), std::move(settings),
                                                       std::make_shared<cluster::parts_test::QuietHost>());
    bridge->set_node(node);
    const auto daemon_tasks = state->tasks->running();

    bridge->all_peers_rejected_token();
    ASSERT_TRUE(wait_until([&] { return leaves.load() == 1; }));
    EXPECT_EQ(tasks->running(), 1u);
    EXPECT_EQ(state->tasks->running(), daemon_tasks);

    tasks->close();
    auto joined = boost::asio::co_spawn(runtime_.executor(), tasks->join(), boost::asio::use_future);
    // A closed scope starts no other leave; the one in hand is let finish.
    bridge->all_peers_rejected_token();
    EXPECT_EQ(tasks->running(), 1u);
    EXPECT_NE(joined.wait_for(std::chrono::seconds(0)), std::future_status::ready);

    release.fire();
    ASSERT_EQ(joined.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(tasks->running(), 0u);
    EXPECT_EQ(leaves.load(), 1);
    node->stop();
}

}  // namespace
}  // namespace velk::test
