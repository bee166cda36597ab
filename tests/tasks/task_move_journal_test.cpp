// The move journal: one row per operation whose role and bundle stay as first saved, a
// compare-and-set that lets exactly one of two racing transitions win, and the unfinished moves
// that a restart must find.
#include <gtest/gtest.h>

#include "daemon/tasks/task_move_journal.hpp"
#include "db/db_fixture.hpp"
#include "util/error.hpp"

namespace velk::tasks {
namespace {

using Phase = wire::TaskMovePhase;

// Supplies bundles for the journal functions, which take the database from db() on each call.
class TaskMoveJournalTest : public db::test::DbTest {
protected:
    // Each call draws new operation, node and task ids, so two bundles never collide unless a test
    // copies an id on purpose.
    wire::TaskMoveBundle bundle(std::string dir = "/srv/target") {
        wire::TaskMoveBundle b;
        b.operation_id = Uuid::new_v4();
        b.source_node_id = Uuid::new_v4();
        b.target_node_id = Uuid::new_v4();
        b.destination_working_dir = std::move(dir);
        b.task.id = Uuid::new_v4();
        b.task.name = "nightly";
        b.task.executor = wire::TaskExecutor(wire::task_executor::Shell{"true"});
        b.task.schedule = wire::TaskSchedule(wire::task_schedule::Cron{"0 0 0 1 1 *"});
        b.task.working_dir = "/srv/source";
        return b;
    }
};

TEST_F(TaskMoveJournalTest, RowKeepsItsRoleAndBundleAndRefusesOtherParameters) {
    auto b = bundle();
    db_save_task_move(db(), b, TaskMoveRole::source, Phase::Prepared, std::nullopt);
    // A repeated save with the same bundle is accepted and moves the phase on, but the role it
    // passes is ignored: the row still says source afterwards.
    db_save_task_move(db(), b, TaskMoveRole::target, Phase::SourceCommitted, std::nullopt);
    auto row = db_load_task_move(db(), b.operation_id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->role, TaskMoveRole::source);
    EXPECT_EQ(row->phase, Phase::SourceCommitted);
    EXPECT_EQ(row->bundle.task.name, "nightly");

    // Same operation id, one differing field: that alone must turn the repeated save into an
    // error.
    auto other = b;
    other.destination_working_dir = "/srv/elsewhere";
    try {
        db_save_task_move(db(), other, TaskMoveRole::source, Phase::Prepared, std::nullopt);
        FAIL() << "saved with other parameters";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(),
                  "task move operation " + b.operation_id.to_string() + " was already used with different parameters");
    }
    // The refused save asked for Prepared, so finding SourceCommitted shows that it wrote nothing
    // before throwing.
    EXPECT_EQ(db_load_task_move(db(), b.operation_id)->phase, Phase::SourceCommitted);
    EXPECT_FALSE(db_load_task_move(db(), Uuid::new_v4()));
}

// Losing a race is an ordinary false, whereas a wrong role or an unknown operation throws.
TEST_F(TaskMoveJournalTest, OneOfTwoRacingClaimsWins) {
    auto b = bundle();
    db_save_task_move(db(), b, TaskMoveRole::source, Phase::Prepared, std::nullopt);
    EXPECT_TRUE(db_claim_task_move_phase(db(), b.operation_id, TaskMoveRole::source, {Phase::Prepared},
                                         Phase::SourceCommitted, std::nullopt));
    // The row has already left Prepared, the one phase this claim accepts, so neither its phase
    // nor its "late" error may be stored.
    EXPECT_FALSE(db_claim_task_move_phase(db(), b.operation_id, TaskMoveRole::source, {Phase::Prepared},
                                          Phase::Aborting, std::string("late")));
    auto row = db_load_task_move(db(), b.operation_id);
    EXPECT_EQ(row->phase, Phase::SourceCommitted);
    EXPECT_FALSE(row->last_error);

    const std::string op = b.operation_id.to_string();
    struct Case {
        Uuid id;
        TaskMoveRole role;
        std::string message;
    };
    const Uuid missing = Uuid::new_v4();
    // The accepted phase is the one the row is in, so in the first case only the role can be the
    // ground for refusal.
    for (const auto& c : std::vector<Case>{
             {b.operation_id, TaskMoveRole::target, "task move operation " + op + " belongs to a different node role"},
             {missing, TaskMoveRole::source, "task move operation " + missing.to_string() + " not found"}}) {
        try {
            db_claim_task_move_phase(db(), c.id, c.role, {Phase::SourceCommitted}, Phase::Complete, std::nullopt);
            ADD_FAILURE() << c.message;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST_F(TaskMoveJournalTest, UnfinishedMovesSurviveAReopen) {
    auto done = bundle();
    auto aborted = bundle();
    auto open = bundle();
    // Two operations now share one task, a finished move and a later one, so the lookup by task id
    // has to tell them apart by phase.
    open.task.id = done.task.id;
    db_save_task_move(db(), done, TaskMoveRole::source, Phase::Prepared, std::nullopt);
    db_update_task_move_phase(db(), done.operation_id, Phase::Complete, std::nullopt);
    db_save_task_move(db(), aborted, TaskMoveRole::target, Phase::Staged, std::nullopt);
    db_update_task_move_phase(db(), aborted.operation_id, Phase::Aborted, std::string("destination full"));
    db_save_task_move(db(), open, TaskMoveRole::target, Phase::Staged, std::nullopt);
    // Everything below reads what was stored, through a db() fetched again after the reopen.
    reopen();

    auto active = db_load_active_task_move(db(), done.task.id);
    ASSERT_TRUE(active);
    EXPECT_EQ(active->bundle.operation_id, open.operation_id);
    // Aborted counts as finished just as Complete does, yet the row stays and can still be read by
    // operation id with its error.
    EXPECT_FALSE(db_load_active_task_move(db(), aborted.task.id));
    EXPECT_EQ(db_load_task_move(db(), aborted.operation_id)->last_error, "destination full");
    auto all = db_load_active_task_moves(db());
    // Of three rows only the staged one is left; the size is asserted first because the next line
    // indexes the vector.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].role, TaskMoveRole::target);
    // An update for an unknown operation throws instead of quietly changing no row.
    EXPECT_THROW(db_update_task_move_phase(db(), Uuid::new_v4(), Phase::Complete, std::nullopt), Error);
}

}  // namespace
}  // namespace velk::tasks
