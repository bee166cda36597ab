// The steps of a move on one node, against a real scheduler and SQLite file: a step of an
// operation this node was told to abort before the step reached it (a stage read only once a
// frozen target wakes, behind the abort sent on its new link) changes nothing, and the task is
// free for the next move.
#include <gtest/gtest.h>

#include "daemon/tasks/scheduler.hpp"
#include "daemon/tasks/task_move_journal.hpp"
#include "daemon/tasks/task_move_steps.hpp"
#include "sessions/session_fixture.hpp"
#include "support/single_reply.hpp"
#include "wire/client_message.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace sm = wire::server_message;
namespace step = wire::task_move_step;

// Holds one scheduler that plays the local node `here_`, while `elsewhere_` is only an id for the
// other side of a move. The tests build a step with `prepare` or `stage`, send it through `apply`,
// then look at the reply, the scheduler's tasks and the journal table in the same database.
class TaskMoveStepsTest : public SessionFixture {
protected:
    // The base set-up must run first, because the session manager, the database and the runtime
    // handed to the scheduler here come from it.
    void SetUp() override {
        SessionFixture::SetUp();
        tasks::SchedulerDeps deps{tasks::TaskSessions{{manager_, &manager_->control()},
                                                      {manager_, &manager_->lookups()},
                                                      {manager_, &manager_->broadcasts()}},
                                  db_,
                                  {},
                                  {},
                                  BroadcastSender<TaskPtr>{64},
                                  BroadcastSender<TaskRunPtr>{64},
                                  BroadcastSender<Uuid>{64}};
        scheduler_ = tasks::Scheduler::create(runtime_.executor(), std::move(deps));
        // The steps below name `here_` as their source or target, so the scheduler has to know
        // this id as its own before the first step arrives.
        scheduler_->set_local_node_id(here_);
    }
    // The scheduler holds the session manager and the database, so it is stopped and released
    // before the base class takes those down.
    void TearDown() override {
        scheduler_->stop();
        scheduler_.reset();
        SessionFixture::TearDown();
    }

    // Makes a real task through the scheduler, so it has a row and an id that a move can name. Its
    // schedule has six fields, seconds first, and fires once a year at midnight on 1 January,
    // which keeps the task Pending while a test runs.
    wire::Task create(const std::string& name) {
        wire::client_message::CreateTask req;
        req.name = name;
        req.executor = wire::TaskExecutor(wire::task_executor::Shell{"true"});
        req.working_dir = work_.string();
        req.schedule = wire::TaskSchedule(wire::task_schedule::Cron{"0 0 0 1 1 *"});
        return run(scheduler_->create_task(std::move(req)));
    }
    // Runs the step to its end and takes the one message it answers with, so the steps in a test
    // are strictly one after another.
    wire::ServerMessage apply(wire::TaskMoveStep st) {
        return test::single_reply(run(tasks::apply_task_move_step(scheduler_, std::move(st))));
    }

    // The first step on the source side: this node gives `task` away to `elsewhere_`. The task
    // must exist here, unlike the one in a stage, which travels inside the bundle.
    step::Prepare prepare(const Uuid& op, const Uuid& task) {
        return step::Prepare{op, task, here_, elsewhere_, std::nullopt, work_.string()};
    }
    // A stage as a source elsewhere sends it to this node.
    step::Stage stage(const Uuid& op, const std::string& name) {
        wire::TaskMoveBundle b;
        b.operation_id = op;
        b.source_node_id = elsewhere_;
        b.target_node_id = here_;
        b.destination_working_dir = work_.string();
        // The bundled task has the same id in every stage, so a test can look for the copy under
        // `staged_task_` whichever operation brought it.
        b.task.id = staged_task_;
        b.task.name = name;
        b.task.executor = wire::TaskExecutor(wire::task_executor::Shell{"true"});
        b.task.schedule = wire::TaskSchedule(wire::task_schedule::Cron{"0 0 0 1 1 *"});
        // This path belongs to the source node. It differs from the destination directory above,
        // which is the one that exists on this node.
        b.task.working_dir = "/srv/source";
        return step::Stage{b};
    }

    const Uuid here_ = Uuid::new_v4();
    const Uuid elsewhere_ = Uuid::new_v4();
    const Uuid staged_task_ = Uuid::new_v4();
    std::shared_ptr<tasks::Scheduler> scheduler_;
};

// Gives the failure's message, or a dump of whatever else came. A comparison with an expected
// refusal then fails with the real reply in its output instead of an empty text.
std::string failure(const wire::ServerMessage& reply) {
    const auto* f = reply.get_if<sm::TaskMoveFailed>();
    return f ? f->message : "not a failure: " + std::string(wire::debug_text(reply));
}

// Covers both roles of a node: the late step is a stage when it is the target and a prepare when
// it is the source. The refusals differ in wording and in whether they are recoverable.
TEST_F(TaskMoveStepsTest, AStepThatArrivesAfterTheAbortOfItsOperationChangesNothing) {
    const auto source_task = create("on-the-source");
    struct Case {
        std::string role;
        // A function and not a ready step, because the operation id is only made inside the loop.
        std::function<wire::TaskMoveStep(const Uuid&)> late;
        std::string refusal;
        bool recoverable;
    };
    const std::vector<Case> cases{
        {"target", [&](const Uuid& op) { return wire::TaskMoveStep(stage(op, "staged")); }, " is being aborted", true},
        {"source", [&](const Uuid& op) { return wire::TaskMoveStep(prepare(op, source_task.id)); },
         " was aborted: the stage timed out (a new operation id moves the task)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("the " + c.role);
        // Each case has its own operation, so the abort remembered for the first cannot be what
        // refuses the second.
        const Uuid op = Uuid::new_v4();
        const std::string op_text = op.to_string();
        // The abort finds nothing, and says so as before.
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(failure(apply(step::Abort{op, "the stage timed out"})),
                      "task move operation " + op_text + " not found");

        // The order matters: the abort has been handled by now, so this step meets an operation
        // that is already given up though it never began here.
        const auto late = apply(c.late(op));
        EXPECT_EQ(failure(late), "task move operation " + op_text + c.refusal);
        if (const auto* f = late.get_if<sm::TaskMoveFailed>()) {
            EXPECT_EQ(f->recoverable, c.recoverable);
        }
        // No staged copy may appear, and the source task must still be there and Pending, not held
        // for a move.
        EXPECT_FALSE(scheduler_->get_task(staged_task_));
        ASSERT_TRUE(scheduler_->get_task(source_task.id));
        EXPECT_EQ(scheduler_->get_task(source_task.id)->status, wire::TaskStatus::Pending);
        // The journal must have no active move for either task, since such a row would stand in
        // the way of a later one.
        EXPECT_FALSE(tasks::db_load_active_task_move(*db_, staged_task_));
        EXPECT_FALSE(tasks::db_load_active_task_move(*db_, source_task.id));
        // The refused step left no operation behind that could be carried on: commit, activate and
        // finalize all answer as they would for an id never seen.
        for (auto later : {wire::TaskMoveStep(step::CommitSource{op}), wire::TaskMoveStep(step::ActivateTarget{op}),
                           wire::TaskMoveStep(step::FinalizeSource{op})})
            EXPECT_EQ(failure(apply(std::move(later))), "task move operation " + op_text + " not found");
    }

    // Nothing holds either task: a move under a new operation id goes through on both sides.
    const Uuid next = Uuid::new_v4();
    const auto prepared = apply(prepare(next, source_task.id));
    EXPECT_TRUE(prepared.get_if<sm::TaskMoveStepResult>()) << failure(prepared);
    // An abort of an operation that was prepared answers with TaskMoveAborted, in contrast to the
    // "not found" failure above.
    EXPECT_TRUE(apply(step::Abort{next, "undone"}).get_if<sm::TaskMoveAborted>());
    const auto staged = apply(stage(Uuid::new_v4(), "staged-later"));
    // The same task id was refused in the loop under another operation, so this shows that the
    // refusal is tied to the operation and not to the task.
    ASSERT_TRUE(staged.get_if<sm::TaskMoveStepResult>()) << failure(staged);
    ASSERT_TRUE(scheduler_->get_task(staged_task_));
    EXPECT_EQ(scheduler_->get_task(staged_task_)->name.value_or(""), "staged-later");
}

// The other order, for the record: a stage that came first is undone by the abort behind it.
TEST_F(TaskMoveStepsTest, AnAbortBehindItsStageTakesTheStagedCopyAway) {
    // Stage and abort share this id, which is how the abort finds the copy to remove. Both the
    // scheduler's task and the active journal row have to go.
    const Uuid op = Uuid::new_v4();
    ASSERT_TRUE(apply(stage(op, "staged")).get_if<sm::TaskMoveStepResult>());
    ASSERT_TRUE(scheduler_->get_task(staged_task_));
    EXPECT_TRUE(apply(step::Abort{op, "the stage timed out"}).get_if<sm::TaskMoveAborted>());
    EXPECT_FALSE(scheduler_->get_task(staged_task_));
    EXPECT_FALSE(tasks::db_load_active_task_move(*db_, staged_task_));
}

}  // namespace
}  // namespace velk::test
