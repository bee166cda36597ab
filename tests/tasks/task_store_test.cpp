/*
 * Saves tasks and their runs in a real database and reads them back, partly through the store's
 * own functions and partly with plain SQL that shows the stored text. The fixture builds a fully
 * filled task and runs placed by minute, so a test can set order and age exactly. A run refers to
 * its task, so each test saves the task before its runs. The tests pin the column formats, the
 * fallback for status texts, the skipping of unreadable rows, the choice of runs in a history and
 * the removal of runs with their task.
 */
#include <gtest/gtest.h>

#include "daemon/tasks/task_store.hpp"
#include "db/db_fixture.hpp"
#include "wire/json_text.hpp"

namespace velk::tasks {
namespace {

// Supplies values only and stores nothing itself, so every test decides what is saved and when.
class TaskStoreTest : public db::test::DbTest {
protected:
    // Fills the optional fields as well, so that the comparison of whole JSON texts in the round
    // trip covers them. Each call makes a new id, hence a new row.
    wire::Task task(std::string name = "nightly") {
        wire::Task t;
        t.id = Uuid::new_v4();
        t.name = std::move(name);
        t.executor = wire::TaskExecutor(wire::task_executor::Shell{"echo \"hi\" && exit 3"});
        t.working_dir = "/tmp";
        t.schedule = wire::TaskSchedule(wire::task_schedule::Cron{"0 */5 * * * *"});
        t.status = wire::TaskStatus::Pending;
        // The quarter second checks that fractions survive; it is stored with three digits, as
        // .250.
        t.created_at = parse_rfc3339("2024-05-01T10:00:00.25Z");
        t.next_run_at = parse_rfc3339("2024-05-01T10:05:00Z");
        t.env = {{"B", "2"}, {"A", "1"}};
        t.timeout_seconds = 30;
        t.max_retries = 2;
        t.retry_delay_seconds = 5;
        t.notify_on_failure = true;
        return t;
    }
    // `minute` is the offset from 10:00, and the history is ordered by this start time: minute 15
    // starts at 10:15 and comes before minute 1.
    wire::TaskRun run(const wire::Task& t, int minute, wire::TaskRunStatus status) {
        wire::TaskRun r;
        r.id = Uuid::new_v4();
        r.task_id = t.id;
        r.session_id = Uuid::new_v4();
        r.attempt = 1;
        r.status = status;
        r.started_at = parse_rfc3339("2024-05-01T10:00:00Z") + std::chrono::minutes(minute);
        return r;
    }
};

TEST_F(TaskStoreTest, TaskRoundTripsWithPascalCaseStatusAndJsonColumns) {
    auto t = task();
    t.node_id = Uuid::new_v4();  // not stored
    db_save_task(db(), t);
    EXPECT_EQ(column("SELECT status FROM tasks"), std::vector<std::string>{"Pending"});
    EXPECT_EQ(column("SELECT schedule FROM tasks"),
              std::vector<std::string>{R"({"type":"cron","expression":"0 */5 * * * *"})"});
    // The keys come out in order, A before B, although the task was given B first, so the text
    // does not depend on the order of entry.
    EXPECT_EQ(column("SELECT env FROM tasks"), std::vector<std::string>{R"({"A":"1","B":"2"})"});
    EXPECT_EQ(column("SELECT created_at FROM tasks"), std::vector<std::string>{"2024-05-01T10:00:00.250+00:00"});
    auto loaded = db_load_tasks(db());
    ASSERT_EQ(loaded.size(), 1u);
    // The node id was set before saving but does not come back, so it is cleared here to make the
    // two JSON texts comparable.
    t.node_id.reset();
    EXPECT_EQ(wire::to_json_text(loaded[0]), wire::to_json_text(t));

    t.status = wire::TaskStatus::Cancelled;
    // Clearing the name checks that an overwrite also writes absent values, instead of leaving the
    // old name in the row.
    t.name.reset();
    db_save_task(db(), t);  // the same row, overwritten
    loaded = db_load_tasks(db());
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].status, wire::TaskStatus::Cancelled);
    EXPECT_FALSE(loaded[0].name);
}

// A task stored as "Running" loads as Pending, and so does an unknown text such as "Moving". For
// runs the unknown text falls back to Failed: "timed_out" is not the stored spelling "TimedOut",
// so it ends there.
TEST_F(TaskStoreTest, StatusTextsLoadWithTheirFallbacks) {
    const std::pair<const char*, wire::TaskStatus> tasks[] = {
        {"Pending", wire::TaskStatus::Pending}, {"Running", wire::TaskStatus::Pending},
        {"running", wire::TaskStatus::Pending}, {"Completed", wire::TaskStatus::Completed},
        {"Failed", wire::TaskStatus::Failed},   {"Cancelled", wire::TaskStatus::Cancelled},
        {"Moving", wire::TaskStatus::Pending},
    };
    for (const auto& [text, want] : tasks) EXPECT_EQ(task_status_from_db(text), want) << text;
    const std::pair<const char*, wire::TaskRunStatus> runs[] = {
        {"Running", wire::TaskRunStatus::Running},     {"TimedOut", wire::TaskRunStatus::TimedOut},
        {"timed_out", wire::TaskRunStatus::Failed},    {"Interrupted", wire::TaskRunStatus::Interrupted},
        {"Cancelled", wire::TaskRunStatus::Cancelled}, {"Completed", wire::TaskRunStatus::Completed},
    };
    for (const auto& [text, want] : runs) EXPECT_EQ(task_run_status_from_db(text), want) << text;
    EXPECT_EQ(task_run_status_db_text(wire::TaskRunStatus::TimedOut), "TimedOut");
}

// One unreadable row must not keep the others from loading. The rows are saved whole and then
// spoiled with SQL, since the store itself writes valid JSON.
TEST_F(TaskStoreTest, MalformedRowsAreSkipped) {
    auto good = task();
    db_save_task(db(), good);
    auto bad_schedule = task("bad schedule");
    db_save_task(db(), bad_schedule);
    // This is valid JSON with a type that is not a schedule, while the executor below is no JSON
    // at all; both count as bad.
    exec("UPDATE tasks SET schedule = '{\"type\":\"weekly\"}' WHERE id = '" + bad_schedule.id.to_string() + "'");
    auto bad_executor = task("bad executor");
    db_save_task(db(), bad_executor);
    exec("UPDATE tasks SET executor = 'not json' WHERE id = '" + bad_executor.id.to_string() + "'");
    auto loaded = db_load_tasks(db());
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded[0].id, good.id);
    // Each spoiled row is logged once, under the column that could not be read.
    EXPECT_EQ(logs_.occurrences("skipping task: bad schedule JSON"), 1u);
    EXPECT_EQ(logs_.occurrences("skipping task: bad executor JSON"), 1u);
}

TEST_F(TaskStoreTest, RunHistoryIsNewestFirstAndKeepsFailuresBeyondTheNewestTen) {
    auto t = task();
    db_save_task(db(), t);
    auto failed = run(t, 0, wire::TaskRunStatus::Failed);
    failed.exit_code = -1;
    failed.output = "boom";
    db_save_task_run(db(), failed);
    auto timed_out = run(t, 1, wire::TaskRunStatus::TimedOut);
    db_save_task_run(db(), timed_out);
    // Fourteen completed runs at minutes 2 to 15. The newest ten are minutes 6 to 15, so minutes 2
    // to 5 fall out, while the older failures at minutes 0 and 1 stay.
    for (int m = 2; m < 16; ++m) db_save_task_run(db(), run(t, m, wire::TaskRunStatus::Completed));
    auto runs = db_load_task_runs(db(), t.id);
    ASSERT_EQ(runs.size(), 12u);  // the newest ten and both failures
    EXPECT_EQ(runs.front().started_at, parse_rfc3339("2024-05-01T10:15:00Z"));
    // The ten newest fill places 0 to 9, so the kept failures follow at 10 and 11, still newest
    // first.
    EXPECT_EQ(runs[10].id, timed_out.id);
    EXPECT_EQ(wire::to_json_text(runs[11]), wire::to_json_text(failed));
    EXPECT_EQ(column("SELECT DISTINCT status FROM task_runs ORDER BY status"),
              (std::vector<std::string>{"Completed", "Failed", "TimedOut"}));

    db_clear_task_runs(db(), t.id);
    EXPECT_TRUE(db_load_task_runs(db(), t.id).empty());
    db_clear_task_runs(db(), Uuid::new_v4());  // nothing to delete is no failure
}

// Only the run still marked Running is changed and returned; the completed one is left alone.
TEST_F(TaskStoreTest, RunningRunsAreMarkedInterruptedAndRunsGoWithTheirTask) {
    auto t = task();
    db_save_task(db(), t);
    auto running = run(t, 0, wire::TaskRunStatus::Running);
    running.attempt = 2;
    db_save_task_run(db(), running);
    db_save_task_run(db(), run(t, 1, wire::TaskRunStatus::Completed));
    auto marked = db_mark_interrupted_task_runs(db());
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(marked[0].id, running.id);
    EXPECT_EQ(marked[0].attempt, 2u);
    // The running run began at minute 0, before the completed one, so it is the last in a
    // newest-first list.
    EXPECT_EQ(db_load_task_runs(db(), t.id).back().status, wire::TaskRunStatus::Interrupted);
    // A second call finds nothing, because the first one stored the new status and did not merely
    // report it.
    EXPECT_TRUE(db_mark_interrupted_task_runs(db()).empty());

    db_delete_task(db(), t.id);
    EXPECT_TRUE(db_load_tasks(db()).empty());
    // Counted in the table itself, since a list loaded for one task could not show rows left
    // behind.
    EXPECT_EQ(column("SELECT CAST(COUNT(*) AS TEXT) FROM task_runs"), std::vector<std::string>{"0"});
    db_delete_task(db(), t.id);  // an unknown id succeeds
}

}  // namespace
}  // namespace velk::tasks
