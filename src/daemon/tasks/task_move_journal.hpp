#pragma once
// This node's side of each task move, one row per operation in `task_moves`: the node's role,
// the phase it reached and the bundle that travels between the nodes. A row is written and
// synced to disk before the step it records acts, so a restart finds every move where it stood.
#include <optional>
#include <string>
#include <vector>

#include "daemon/db/database.hpp"
#include "util/uuid.hpp"
#include "wire/types.hpp"

namespace velk::tasks {

enum class TaskMoveRole { source, target };

struct TaskMoveRecord {
    wire::TaskMoveBundle bundle;
    std::optional<std::string> last_error;
    TaskMoveRole role = TaskMoveRole::source;
    wire::TaskMovePhase phase = wire::TaskMovePhase::Prepared;
};

// Whether two bundles of one operation describe the same move.
bool same_move_parameters(const wire::TaskMoveBundle& a, const wire::TaskMoveBundle& b);
// "SourceCommitted", as errors name a phase.
std::string phase_display(wire::TaskMovePhase phase);

// Inserts the row, or for a row of the same move rewrites its phase, error and time only.
void db_save_task_move(db::Database& db, const wire::TaskMoveBundle& bundle, TaskMoveRole role,
                       wire::TaskMovePhase phase, const std::optional<std::string>& last_error);
std::optional<TaskMoveRecord> db_load_task_move(db::Database& db, const Uuid& operation_id);
// The task's most recently updated move that is neither complete nor aborted.
std::optional<TaskMoveRecord> db_load_active_task_move(db::Database& db, const Uuid& task_id);
// Every unfinished move on this node.
std::vector<TaskMoveRecord> db_load_active_task_moves(db::Database& db);
// Compare-and-set: moves the row to `to` only when it has `role` and one of `from`.
bool db_claim_task_move_phase(db::Database& db, const Uuid& operation_id, TaskMoveRole role,
                              const std::vector<wire::TaskMovePhase>& from, wire::TaskMovePhase to,
                              const std::optional<std::string>& last_error);
void db_update_task_move_phase(db::Database& db, const Uuid& operation_id, wire::TaskMovePhase phase,
                               const std::optional<std::string>& last_error);

}  // namespace velk::tasks
