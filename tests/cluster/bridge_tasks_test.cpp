// What the cluster starts in the daemon when its membership changes (this node's sessions
// announced again to whoever joined) is the cluster module's own work: it runs in the scope the
// module hands its bridge, not in the session table's; once that scope is closed (the module's
// stop) nothing more starts there, and its join returns only once the work in hand has ended.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>

#include "daemon/app/module_needs.hpp"
#include "daemon/cluster/cluster_bridge.hpp"
#include "daemon/core/one_shot.hpp"
#include "daemon/core/task_scope.hpp"
#include "sessions/session_fixture.hpp"
#include "support/test_daemon_state.hpp"

namespace velk::test {
namespace {

// A cluster whose answer to who owns a session waits until `release` fires.
class HeldOwnerAnswers final : public ClusterLink {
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
    cluster::ClusterBridge bridge(state, {}, needs_from<cluster::ClusterNeeds>(state, cluster_needs), tasks);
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

}  // namespace
}  // namespace velk::test
