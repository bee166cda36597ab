// The scheduler's completion listener against a real session manager and SQLite file: when more
// runs end than the completion channel holds, the runs whose end was lost are still closed.
#include <gtest/gtest.h>

#include "daemon/tasks/scheduler.hpp"
#include "daemon/tasks/task_store.hpp"
#include "sessions/session_fixture.hpp"
#include "wire/client_message.hpp"

namespace velk::test {
namespace {

class CompletionLagTest : public SessionFixture {};

TEST_F(CompletionLagTest, RunsWhoseEndWasLostAreClosedNotLeftRunning) {
    tasks::SchedulerDeps deps{
        tasks::TaskSessions{
            {manager_, &manager_->control()}, {manager_, &manager_->lookups()}, {manager_, &manager_->broadcasts()}},
        db_,
        {},
        {},
        BroadcastSender<TaskPtr>{64},
        BroadcastSender<TaskRunPtr>{64},
        BroadcastSender<Uuid>{64}};
    auto scheduler = tasks::Scheduler::create(runtime_.executor(), std::move(deps));

    // More one-shot runs than the completion channel holds, all ended before the listener reads.
    const std::size_t count = manager_->broadcasts().completion.capacity() + 6;
    std::vector<wire::Task> created;
    for (std::size_t i = 0; i < count; ++i) {
        wire::client_message::CreateTask req;
        req.name = "lag-" + std::to_string(i);
        req.executor = wire::TaskExecutor(wire::task_executor::Shell{"exit 0"});
        req.working_dir = work_.string();
        req.schedule = wire::TaskSchedule(wire::task_schedule::OneShot{});
        created.push_back(run(scheduler->create_task(std::move(req))));
        ASSERT_EQ(created.back().status, wire::TaskStatus::Running);
        ASSERT_TRUE(created.back().session_id);
    }
    for (const auto& t : created) ASSERT_TRUE(wait_until([&] { return has_exited(*t.session_id); }));

    scheduler->start();
    ASSERT_TRUE(wait_until([&] {
        for (const auto& t : created)
            if (scheduler->get_task(t.id)->status == wire::TaskStatus::Running) return false;
        return true;
    }));
    std::size_t completed = 0, interrupted = 0;
    for (const auto& t : created) {
        auto runs = tasks::db_load_task_runs(*db_, t.id);
        ASSERT_EQ(runs.size(), 1u);
        const auto& r = runs[0];
        if (r.status == wire::TaskRunStatus::Completed) {
            ++completed;
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(scheduler->get_task(t.id)->status, wire::TaskStatus::Completed);
        } else {
            ++interrupted;
            EXPECT_EQ(r.status, wire::TaskRunStatus::Interrupted);
            EXPECT_FALSE(r.exit_code);
            EXPECT_EQ(scheduler->get_task(t.id)->status, wire::TaskStatus::Failed);
        }
    }
    // The channel's worth still held is finished with its exit codes; only the overflow is lost.
    EXPECT_GE(completed, manager_->broadcasts().completion.capacity());
    EXPECT_GE(interrupted, 1u);
    EXPECT_EQ(completed + interrupted, count);
    scheduler->stop();
}

}  // namespace
}  // namespace velk::test
