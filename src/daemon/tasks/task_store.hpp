#pragma once
// The task store: tables `tasks` and `task_runs`. Statuses are stored as PascalCase texts, the
// executor, schedule and env as their JSON texts, times as RFC 3339 with "+00:00".
#include <cstdint>
#include <string_view>
#include <vector>

#include "daemon/db/database.hpp"
#include "util/uuid.hpp"
#include "wire/types.hpp"

namespace velk::tasks {

// How many of a task's newest runs are kept besides every failed and timed-out one.
inline constexpr std::int64_t kKeptTaskRuns = 10;

std::string_view task_status_db_text(wire::TaskStatus s);
std::string_view task_run_status_db_text(wire::TaskRunStatus s);
// "Completed", "Failed" and "Cancelled" keep their value; anything else loads as pending.
wire::TaskStatus task_status_from_db(std::string_view text);
// Unknown texts ("Failed" included) load as failed.
wire::TaskRunStatus task_run_status_from_db(std::string_view text);

// Inserts or overwrites the task's row (its node id is not stored).
void db_save_task(db::Database& db, const wire::Task& task);
// Deletes the task and, through the foreign key, its runs. An unknown id succeeds.
void db_delete_task(db::Database& db, const Uuid& task_id);
// Every readable task; malformed rows are skipped with a warning. Loaded tasks have no node id.
std::vector<wire::Task> db_load_tasks(db::Database& db);

// Inserts or replaces the run, then prunes the task's history to its newest runs plus every
// failed and timed-out one.
void db_save_task_run(db::Database& db, const wire::TaskRun& run);
// Newest first by start time; unreadable rows are skipped with a warning.
std::vector<wire::TaskRun> db_load_task_runs(db::Database& db, const Uuid& task_id);
void db_clear_task_runs(db::Database& db, const Uuid& task_id);
// Runs left running by an earlier process become interrupted; returns their ids.
std::vector<wire::TaskRun> db_mark_interrupted_task_runs(db::Database& db);

}  // namespace velk::tasks
