// The session table's own tasks end with the daemon's stop: the sessions module's stop ends them,
// its wait lets the removals already queued be replicated and returns once nothing of them runs.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <mutex>

#include "daemon/agents/output_watchers.hpp"
#include "daemon/app/module_needs.hpp"
#include "daemon/core/one_shot.hpp"
#include "daemon/sessions/reaper.hpp"
#include "daemon/sessions/sessions_module.hpp"
#include "session_fixture.hpp"
#include "support/test_daemon_state.hpp"

namespace velk::test {
namespace {

// A cluster whose replication of a removal waits until `release` fires; the rest goes through.
class SlowRemovals final : public ClusterLink {
public:
    Uuid id = Uuid::new_v4();
    OneShot release;
    std::mutex mutex;
    std::vector<Uuid> removed;
    std::atomic<int> removals_begun{0};

    Uuid node_id() const override { return id; }
    boost::asio::awaitable<void> apply_and_gossip_mutation(wire::StateMutation m) override {
        auto* removal = m.get_if<wire::state_mutation::SessionRemoved>();
        if (!removal) co_return;
        ++removals_begun;
        co_await release.wait();
        std::lock_guard lock(mutex);
        removed.push_back(removal->session_id);
    }
    std::size_t removed_count() {
        std::lock_guard lock(mutex);
        return removed.size();
    }
};

class SessionTableTasks : public SessionFixture {
protected:
    // The sessions module started as the daemon starts it, the reaper with it.
    std::unique_ptr<DaemonModule> start_module() {
        state_ = test_daemon_state();
        state_->session_manager = manager_;
        auto module = sessions::make_sessions_module(needs_from(state_, session_needs));
        run(module->start());
        return module;
    }
    std::future<void> wait_stopped(DaemonModule& module) {
        return boost::asio::co_spawn(runtime_.executor(), module.wait_stopped(), boost::asio::use_future);
    }
    std::shared_ptr<rpc::DaemonState> state_;
};

TEST_F(SessionTableTasks, TheStopEndsThemAndLetsTheTableGo) {
    auto module = start_module();
    EXPECT_EQ(manager_->tasks().running(), 2u);  // the reaper and the removals' replication
    module->stop();
    auto stopped = wait_stopped(*module);
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(manager_->tasks().running(), 0u);
    // The reaper held the table: with the state and the module gone, nothing does.
    std::weak_ptr<sessions::SessionManager> table = manager_;
    manager_.reset();
    state_.reset();
    module.reset();
    EXPECT_TRUE(wait_until([&] { return table.expired(); }));
}

TEST_F(SessionTableTasks, TheStopWaitsForTheRemovalsAlreadyQueued) {
    auto cluster = std::make_shared<SlowRemovals>();
    manager_->ownership().set_link(cluster);
    auto module = start_module();
    auto first = start_shell("sh -c 'exit 0'");
    ASSERT_TRUE(wait_until([&] { return cluster->removals_begun.load() == 1; }));
    // Queued behind the first, which is still being replicated.
    auto second = start_shell("sh -c 'exit 0'");
    ASSERT_TRUE(wait_until([&] { return has_exited(second.id); }));
    // The ends are taken one at a time: once a third is marked, the second's removal is queued.
    auto third = start_shell("sh -c 'exit 0'");
    ASSERT_TRUE(wait_until([&] { return has_exited(third.id); }));

    module->stop();
    auto stopped = wait_stopped(*module);
    EXPECT_NE(stopped.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_GE(manager_->tasks().running(), 1u);
    cluster->release.fire();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(manager_->tasks().running(), 0u);
    // The third's may have been queued after the stop's end of the queue.
    ASSERT_GE(cluster->removed_count(), 2u);
    EXPECT_EQ(cluster->removed[0], first.id);
    EXPECT_EQ(cluster->removed[1], second.id);
}

// A session's own tasks (its output's watchers) are part of the table's: counted there while it
// lives, ended with it, and ended by the daemon's stop while it still runs.
TEST_F(SessionTableTasks, ASessionsWatchersEndWithItOrWithTheStop) {
    sessions::SessionManagerOptions options;
    options.spawn_watchers = agents::agent_output_watchers();
    manager_ = make_manager(db_, std::move(options));
    EXPECT_EQ(manager_->tasks().running(), 1u);  // the removals' replication
    auto dev_server = [&] {
        sessions::SpawnRequest r;
        r.working_dir = work_.string();
        r.command = "sh";
        r.tags = {"dev-server"};
        return run(manager_->spawner().spawn_session(std::move(r)));
    };
    auto first = dev_server();
    EXPECT_EQ(manager_->tasks().running(), 2u);  // and the session's watch for its server
    run(manager_->lifecycle().kill(first.id));
    EXPECT_TRUE(wait_until([&] { return manager_->tasks().running() == 1u; }));

    auto second = dev_server();
    EXPECT_EQ(manager_->tasks().running(), 2u);
    manager_->end_tasks();
    run(manager_->join_tasks(std::chrono::seconds(30)));
    EXPECT_EQ(manager_->tasks().running(), 0u);
    EXPECT_TRUE(manager_->lookups().is_local_live_session(second.id));
}

}  // namespace
}  // namespace velk::test
