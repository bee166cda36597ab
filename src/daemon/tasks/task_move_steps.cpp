// One step of a task's move between two nodes, carried out on this node. The journal row is
// written (and synced) before the step changes the task, and every step can be sent again: the
// row's phase says whether it is still to do, already done or no longer allowed.
#include "daemon/tasks/task_move_steps.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/core/test_hold.hpp"
#include "daemon/tasks/scheduler.hpp"
#include "daemon/tasks/task_move_journal.hpp"
#include "daemon/tasks/task_store.hpp"
#include "util/error.hpp"
#include "util/test_hooks.hpp"

namespace velk::tasks {

namespace asio = boost::asio;
namespace sm = wire::server_message;
namespace step = wire::task_move_step;
using Phase = wire::TaskMovePhase;

namespace {

std::string op_text(const Uuid& id) { return id.to_string(); }

// What the table and the store hold for a copy the move holds: listed and stored as cancelled, so
// that no scheduler runs it, also one that reads the row without the journal. The hold itself is
// the journal's and its fence's, which refuse the user's changes with the move's error.
wire::Task parked(wire::Task task) {
    task.status = wire::TaskStatus::Cancelled;
    task.session_id.reset();
    return task;
}

// The task as the target holds it: this node's, in the destination's project and directory.
wire::Task destination_copy(const wire::TaskMoveBundle& bundle, std::optional<Uuid> local_node) {
    wire::Task task = bundle.task;
    task.node_id = local_node;
    task.project_id = bundle.destination_project_id;
    task.working_dir = bundle.destination_working_dir;
    task.session_id.reset();
    return task;
}

std::shared_ptr<db::Database> require_database(Scheduler& s) {
    auto db = s.database();
    if (!db) throw Error("durable task moves require the task database");
    return db;
}

asio::awaitable<std::optional<TaskMoveRecord>> read_journal(Lasting<Scheduler> s, Uuid operation_id) {
    auto db = require_database(*s);
    auto job = [db, operation_id] { return db_load_task_move(*db, operation_id); };
    co_return co_await run_blocking(std::move(job));
}

// The row an abort leaves for an operation this node never saw: a step of that operation still on
// its way (a stage read once a frozen target wakes) would otherwise arrive after the abort and
// store a copy nobody undoes. It names no task and says only that the operation is over.
bool aborted_unseen(const TaskMoveRecord& row) { return row.phase == Phase::Aborted && row.bundle.task.id.is_nil(); }

asio::awaitable<std::optional<TaskMoveRecord>> read_seen_journal(Lasting<Scheduler> s, Uuid operation_id) {
    auto row = co_await read_journal(s, operation_id);
    if (row && aborted_unseen(*row)) row.reset();
    co_return row;
}

asio::awaitable<void> mark_aborted_unseen(Lasting<Scheduler> s, Uuid operation_id, std::string reason) {
    auto db = require_database(*s);
    wire::TaskMoveBundle unseen;
    unseen.operation_id = operation_id;
    auto job = [db, unseen, reason = std::move(reason)] {
        db_save_task_move(*db, unseen, TaskMoveRole::target, Phase::Aborted, reason);
    };
    co_await run_blocking(std::move(job));
}

asio::awaitable<void> save_task(std::shared_ptr<db::Database> db, wire::Task task) {
    auto job = [db, task = std::move(task)] { db_save_task(*db, task); };
    co_await run_blocking(std::move(job));
}

// The source's copy, held for the move.
asio::awaitable<void> park(Lasting<Scheduler> s, std::shared_ptr<db::Database> db, wire::Task task) {
    auto copy = parked(std::move(task));
    s->put_task(copy);
    co_await save_task(std::move(db), copy);
    s->publish_task_update(copy);
}

// Tests kill or freeze a node right after a step's writes, before it answers, to show that the
// journal carries the move across the crash or the stall.
void crash_point(std::string_view step_name) {
    if (const int sig = test_hooks::signal_after_move_step(step_name)) {
        log::warn(log_target::tasks_move, "stopping at the configured task move crash point",
                  {{"step", std::string(step_name)}, {"signal", sig}});
        std::raise(sig);
    }
}

// The fence a step took stays while the move is unfinished, and goes when it is not.
void settle_fence(Scheduler& s, const Uuid& task_id, const Uuid& operation_id) {
    try {
        auto db = s.database();
        auto active = db ? db_load_active_task_move(*db, task_id) : std::nullopt;
        if (active && active->bundle.operation_id == operation_id) return;
    } catch (const std::exception& e) {
        log::warn(log_target::tasks_move, "failed to read the task move journal for the fence", {{"error", e.what()}});
    }
    s.release_move_fence(task_id, operation_id);
}

// A refusal that sending the step again cannot mend: the move needs another operation id, or
// the task another state. Answered as not recoverable.
class Final : public Error {
public:
    using Error::Error;
};

// Also a cancelled run still ends on the source: its end, stored after the move read the runs,
// would be lost with the source's copy. The fence taken first keeps new runs from starting.
void refuse_running(const Scheduler& s, const wire::Task& task) {
    if (task.status == wire::TaskStatus::Running || s.has_unfinished_run(task.id))
        throw Final("task " + task.id.to_string() + " is running and cannot be moved");
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::TaskMoveStep>> prepare_move(Lasting<Scheduler> s,
                                                                                         step::Prepare p) {
    const std::string op = op_text(p.operation_id);
    if (auto row = co_await read_journal(s, p.operation_id); row && aborted_unseen(*row))
        throw Final("task move operation " + op + " was aborted: " + row->last_error.value_or("no reason recorded") +
                    " (a new operation id moves the task)");
    s->fence_task_for_move(p.task_id, p.operation_id);
    if (auto row = co_await read_journal(s, p.operation_id)) {
        wire::TaskMoveBundle asked;
        asked.task.id = p.task_id;
        asked.source_node_id = p.source_node_id;
        asked.target_node_id = p.target_node_id;
        asked.destination_project_id = p.destination_project_id;
        asked.destination_working_dir = p.destination_working_dir;
        if (row->role == TaskMoveRole::target) throw Error("task move operation " + op + " belongs to the target node");
        if (!same_move_parameters(row->bundle, asked))
            throw Final("task move operation " + op + " was retried with different parameters");
        if (row->phase == Phase::Aborting) throw Final("task move operation " + op + " is being aborted");
        if (row->phase == Phase::Aborted)
            throw Final("task move operation " + op +
                        " was aborted: " + row->last_error.value_or("no reason recorded") +
                        " (abort_task_move with it clears what its target may still hold; a new operation id moves "
                        "the task)");
        // Once committed, the source holds no copy for this move: a task of that id here now is
        // a later one (moved back, say) and stays as it is.
        auto task = row->phase == Phase::Prepared ? s->get_task(p.task_id) : std::nullopt;
        if (task) {
            refuse_running(*s, *task);
            co_await park(s, require_database(*s), std::move(*task));
        }
        co_return sm::TaskMoveStepResult{p.operation_id, Phase::Prepared, std::move(row->bundle), std::nullopt};
    }
    auto db = require_database(*s);
    {
        auto job = [db, id = p.task_id] { return db_load_active_task_move(*db, id); };
        if (auto active = co_await run_blocking(std::move(job)))
            throw Error(unfinished_move(p.task_id, active->bundle.operation_id));
    }
    auto task = s->get_task(p.task_id);
    if (!task) throw Error("task " + p.task_id.to_string() + " not found on source node");
    refuse_running(*s, *task);
    wire::TaskMoveBundle bundle;
    bundle.operation_id = p.operation_id;
    bundle.source_node_id = p.source_node_id;
    bundle.target_node_id = p.target_node_id;
    bundle.destination_project_id = p.destination_project_id;
    bundle.destination_working_dir = p.destination_working_dir;
    bundle.task = *task;
    // The source deletes the runs with the task once the move commits: unread, they would be lost.
    try {
        bundle.runs = co_await s->load_task_runs(p.task_id);
    } catch (const std::exception& e) {
        throw Error("failed to read the runs of task " + p.task_id.to_string() + ": " + e.what());
    }
    {
        auto job = [db, bundle] {
            db_save_task_move(*db, bundle, TaskMoveRole::source, Phase::Prepared, std::nullopt);
        };
        co_await run_blocking(std::move(job));
    }
    co_await park(s, db, std::move(*task));
    crash_point("prepare");
    co_return sm::TaskMoveStepResult{p.operation_id, Phase::Prepared, std::move(bundle), std::nullopt};
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::TaskMoveStep>> stage_move(Lasting<Scheduler> s,
                                                                                       step::Stage st) {
    auto& bundle = st.bundle;
    const std::string op = op_text(bundle.operation_id);
    // Refused before the fence: a late stage must not hold the task, even for a moment, from the
    // move that follows.
    if (auto row = co_await read_journal(s, bundle.operation_id); row && aborted_unseen(*row))
        throw Error("task move operation " + op + " is being aborted");
    s->fence_task_for_move(bundle.task.id, bundle.operation_id);
    if (bundle.source_node_id == bundle.target_node_id) throw Error("source and target nodes must differ");
    const auto local = s->local_node_id();
    if (!local) throw Error("target daemon is not clustered");
    if (bundle.target_node_id != *local) throw Error("task move reached the wrong target node");
    if (bundle.task.status == wire::TaskStatus::Running) throw Error("running tasks cannot be staged for a move");
    const std::filesystem::path dir(bundle.destination_working_dir);
    if (!dir.is_absolute()) throw Error("destination working directory must be absolute");
    {
        auto job = [dir]() -> std::string {
            std::error_code ec;
            auto status = std::filesystem::status(dir, ec);
            if (ec) return "destination working directory is unavailable: " + ec.message();
            if (!std::filesystem::is_directory(status)) return "destination working directory is not a directory";
            return {};
        };
        if (auto failure = co_await run_blocking(std::move(job)); !failure.empty()) throw Error(failure);
    }
    if (bundle.destination_project_id) {
        const std::string pid = bundle.destination_project_id->to_string();
        auto project = s->lookup_project(*bundle.destination_project_id);
        if (!project) throw Error("destination project " + pid + " not found");
        if (!project->node_id || *project->node_id != *local)
            throw Error("destination project " + pid + " does not belong to the target node");
    }
    if (auto row = co_await read_journal(s, bundle.operation_id)) {
        if (row->role == TaskMoveRole::source || row->bundle.task.id != bundle.task.id ||
            row->bundle.source_node_id != bundle.source_node_id || row->bundle.target_node_id != bundle.target_node_id)
            throw Error("task move operation " + op + " conflicts with its target journal");
        if (row->phase == Phase::Aborting || row->phase == Phase::Aborted)
            throw Error("task move operation " + op + " is being aborted");
        if (row->phase == Phase::Activated || row->phase == Phase::Complete)
            co_return sm::TaskMoveStepResult{bundle.operation_id, Phase::Staged, std::nullopt, std::nullopt};
    } else if (s->get_task(bundle.task.id)) {
        throw Error("task " + bundle.task.id.to_string() + " already exists on the target node");
    }
    auto db = require_database(*s);
    {
        auto job = [db, bundle] { db_save_task_move(*db, bundle, TaskMoveRole::target, Phase::Staged, std::nullopt); };
        co_await run_blocking(std::move(job));
    }
    log::debug(log_target::tasks_move, "task move staged in the journal", {{"operation_id", op}});
    co_await hold_for_test(test_hooks::move_stage_waits_for_file());
    auto staged = parked(destination_copy(bundle, local));
    {
        auto job = [db, staged, runs = bundle.runs] {
            db_save_task(*db, staged);
            for (const auto& run : runs) db_save_task_run(*db, run);
        };
        co_await run_blocking(std::move(job));
    }
    s->put_task(std::move(staged));
    crash_point("stage");
    co_return sm::TaskMoveStepResult{bundle.operation_id, Phase::Staged, std::nullopt, std::nullopt};
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::TaskMoveStep>> commit_move_source(Lasting<Scheduler> s,
                                                                                               step::CommitSource c) {
    const std::string op = op_text(c.operation_id);
    auto row = co_await read_seen_journal(s, c.operation_id);
    if (!row) throw Error("task move operation " + op + " not found");
    if (row->role == TaskMoveRole::target) throw Error("task move operation " + op + " is not a source journal");
    auto db = require_database(*s);
    if (row->phase == Phase::Prepared) {
        auto job = [db, id = c.operation_id] {
            return db_claim_task_move_phase(*db, id, TaskMoveRole::source, {Phase::Prepared}, Phase::SourceCommitted,
                                            std::nullopt);
        };
        if (!co_await run_blocking(std::move(job)))
            throw Error("task move operation " + op + " is being aborted and cannot commit");
    } else if (row->phase == Phase::Aborting || row->phase == Phase::Aborted) {
        throw Error("task move operation " + op + " is being aborted and cannot commit");
    } else if (row->phase != Phase::SourceCommitted && row->phase != Phase::Complete) {
        throw Error("task move operation " + op + " has invalid source phase " + phase_display(row->phase));
    }
    const Uuid task_id = row->bundle.task.id;
    // A complete row deleted its copy before it was finalized: a task of that id here now is a
    // later one, which a replay must not delete.
    if (row->phase != Phase::Complete) {
        s->remove_task_entry(task_id);
        auto job = [db, task_id] { db_delete_task(*db, task_id); };
        co_await run_blocking(std::move(job));
        s->release_move_fence(task_id, c.operation_id);
        s->publish_task_delete(task_id);
    }
    crash_point("commit_source");
    co_return sm::TaskMoveStepResult{c.operation_id, Phase::SourceCommitted, std::move(row->bundle), std::nullopt};
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::TaskMoveStep>> activate_move_target(
    Lasting<Scheduler> s, step::ActivateTarget a) {
    const std::string op = op_text(a.operation_id);
    auto row = co_await read_seen_journal(s, a.operation_id);
    if (!row) throw Error("task move operation " + op + " not found");
    if (row->role == TaskMoveRole::source) throw Error("task move operation " + op + " is not a target journal");
    if (row->phase == Phase::Aborting || row->phase == Phase::Aborted)
        throw Error("task move operation " + op + " is being aborted and cannot activate");
    auto task = destination_copy(row->bundle, s->local_node_id());
    // A finished activation is the user's task from then on: a replay answers it as it stands
    // and writes nothing, so an edit made since (or a deletion) is not undone.
    if (row->phase == Phase::Complete) {
        if (auto current = s->get_task(task.id)) task = std::move(*current);
        co_return sm::TaskMoveStepResult{a.operation_id, Phase::Complete, std::nullopt, std::move(task)};
    }
    auto db = require_database(*s);
    if (row->phase == Phase::Staged) {
        auto job = [db, id = a.operation_id] {
            return db_claim_task_move_phase(*db, id, TaskMoveRole::target, {Phase::Staged}, Phase::Activated,
                                            std::nullopt);
        };
        if (!co_await run_blocking(std::move(job)))
            throw Error("task move operation " + op + " is being aborted and cannot activate");
    } else if (row->phase != Phase::Activated) {
        throw Error("task move operation " + op + " has invalid target phase " + phase_display(row->phase));
    }
    co_await save_task(db, task);
    s->put_task(task);
    {
        auto job = [db, id = a.operation_id] { db_update_task_move_phase(*db, id, Phase::Complete, std::nullopt); };
        co_await run_blocking(std::move(job));
    }
    s->release_move_fence(task.id, a.operation_id);
    s->publish_task_update(task);
    crash_point("activate_target");
    co_return sm::TaskMoveStepResult{a.operation_id, Phase::Complete, std::nullopt, std::move(task)};
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::TaskMoveStep>> finalize_move_source(
    Lasting<Scheduler> s, step::FinalizeSource f) {
    const std::string op = op_text(f.operation_id);
    auto row = co_await read_seen_journal(s, f.operation_id);
    if (!row) throw Error("task move operation " + op + " not found");
    if (row->role == TaskMoveRole::target) throw Error("task move operation " + op + " is not a source journal");
    auto db = require_database(*s);
    auto job = [db, id = f.operation_id] { db_update_task_move_phase(*db, id, Phase::Complete, std::nullopt); };
    co_await run_blocking(std::move(job));
    crash_point("finalize_source");
    co_return sm::TaskMoveStepResult{f.operation_id, Phase::Complete, std::nullopt, std::nullopt};
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::TaskMoveStep>> abort_move(Lasting<Scheduler> s,
                                                                                       step::Abort a) {
    const std::string op = op_text(a.operation_id);
    auto row = co_await read_seen_journal(s, a.operation_id);
    if (!row) {
        co_await mark_aborted_unseen(s, a.operation_id, a.reason);
        throw Error("task move operation " + op + " not found");
    }
    const Uuid task_id = row->bundle.task.id;
    s->fence_task_for_move(task_id, a.operation_id);
    if (row->phase == Phase::Aborted) co_return sm::TaskMoveAborted{a.operation_id, task_id};
    auto db = require_database(*s);
    if (row->phase != Phase::Aborting) {
        const Phase first = row->role == TaskMoveRole::source ? Phase::Prepared : Phase::Staged;
        if (row->phase != first) throw Error("task move operation " + op + " has committed and cannot be aborted");
        auto job = [db, id = a.operation_id, role = row->role, first, reason = a.reason] {
            return db_claim_task_move_phase(*db, id, role, {first}, Phase::Aborting, reason);
        };
        if (!co_await run_blocking(std::move(job)))
            throw Error("task move operation " + op + " committed concurrently and cannot be aborted");
    }
    if (row->role == TaskMoveRole::source) {
        wire::Task restored = row->bundle.task;
        restored.node_id = s->local_node_id();
        co_await save_task(db, restored);
        s->put_task(restored);
        s->publish_task_update(restored);
    } else {
        s->remove_task_entry(task_id);
        auto job = [db, task_id] { db_delete_task(*db, task_id); };
        co_await run_blocking(std::move(job));
    }
    {
        auto job = [db, id = a.operation_id, reason = a.reason] {
            db_update_task_move_phase(*db, id, Phase::Aborted, reason);
        };
        co_await run_blocking(std::move(job));
    }
    s->release_move_fence(task_id, a.operation_id);
    co_return sm::TaskMoveAborted{a.operation_id, task_id};
}

// The task and operation a failure reply names, as far as the step knows them.
std::pair<Uuid, Uuid> ids_of(const wire::TaskMoveStep& st) {
    if (const auto* p = st.get_if<step::Prepare>()) return {p->operation_id, p->task_id};
    if (const auto* v = st.get_if<step::Stage>()) return {v->bundle.operation_id, v->bundle.task.id};
    if (const auto* v = st.get_if<step::CommitSource>()) return {v->operation_id, Uuid{}};
    if (const auto* v = st.get_if<step::ActivateTarget>()) return {v->operation_id, Uuid{}};
    if (const auto* v = st.get_if<step::FinalizeSource>()) return {v->operation_id, Uuid{}};
    return {st.get_if<step::Abort>()->operation_id, Uuid{}};
}

// The fence that prepare, stage and abort take is settled once the step is over.
std::optional<std::pair<Uuid, Uuid>> fenced_by(const wire::TaskMoveStep& st) {
    if (const auto* p = st.get_if<step::Prepare>()) return std::pair{p->task_id, p->operation_id};
    if (const auto* v = st.get_if<step::Stage>()) return std::pair{v->bundle.task.id, v->bundle.operation_id};
    return std::nullopt;
}

}  // namespace

std::string unfinished_move(const Uuid& task_id, const Uuid& operation_id) {
    const std::string op = operation_id.to_string();
    return "task " + task_id.to_string() + " already has active move operation " + op +
           "; retry that operation id (move_task with it resumes the move, abort_task_move with it undoes it)";
}

boost::asio::awaitable<wire::Answer<wire::ClientMessageKind::TaskMoveStep>> apply_task_move_step(
    std::shared_ptr<Scheduler> s, wire::TaskMoveStep st) {
    const auto [operation_id, task_id] = ids_of(st);
    const auto fence = fenced_by(st);
    // A step reads the journal and then writes in several turns: run beside another step of its
    // operation, it could answer from a row the other had only begun (a stage sent again told the
    // move it was staged, and the first stage's copy, stored once the move had finished, left the
    // task parked), or undo what the other did.
    const auto turn = co_await s->take_move_turn(operation_id);
    std::optional<wire::Answer<wire::ClientMessageKind::TaskMoveStep>> reply;
    std::string failure;
    bool recoverable = true;
    try {
        if (auto* p = st.get_if<step::Prepare>())
            reply = co_await prepare_move(*s, std::move(*p));
        else if (auto* v = st.get_if<step::Stage>())
            reply = co_await stage_move(*s, std::move(*v));
        else if (auto* v = st.get_if<step::CommitSource>())
            reply = co_await commit_move_source(*s, *v);
        else if (auto* v = st.get_if<step::ActivateTarget>())
            reply = co_await activate_move_target(*s, *v);
        else if (auto* v = st.get_if<step::FinalizeSource>())
            reply = co_await finalize_move_source(*s, *v);
        else
            reply = co_await abort_move(*s, std::move(*st.get_if<step::Abort>()));
    } catch (const Final& e) {
        failure = e.message();
        recoverable = false;
    } catch (const Error& e) {
        failure = e.message();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (fence) settle_fence(*s, fence->first, fence->second);
    if (const auto* a = st.get_if<step::Abort>()) {
        // An abort that found its row settles the fence it took the same way.
        try {
            if (auto db = s->database())
                if (auto row = db_load_task_move(*db, a->operation_id))
                    settle_fence(*s, row->bundle.task.id, a->operation_id);
        } catch (const std::exception&) {
        }
    }
    if (reply) co_return std::move(*reply);
    log::warn(log_target::tasks_move, "task move step failed",
              {{"operation_id", operation_id.to_string()},
               {"step", std::string(wire::task_move_step_name(st.kind()))},
               {"error", failure}});
    co_return sm::TaskMoveFailed{operation_id, task_id, std::move(failure), recoverable};
}

asio::awaitable<void> restore_move_fences(std::shared_ptr<Scheduler> s) {
    auto db = s->database();
    if (!db) co_return;
    auto job = [db] { return db_load_active_task_moves(*db); };
    const auto rows = co_await run_blocking(std::move(job));
    for (const auto& row : rows) {
        try {
            s->fence_task_for_move(row.bundle.task.id, row.bundle.operation_id);
            log::info(log_target::tasks_move, "task stays fenced by its unfinished move",
                      {{"task_id", row.bundle.task.id.to_string()},
                       {"operation_id", row.bundle.operation_id.to_string()},
                       {"phase", std::string(wire::wire_name(row.phase))}});
        } catch (const std::exception& e) {
            log::warn(log_target::tasks_move, "failed to fence a task with an unfinished move", {{"error", e.what()}});
        }
    }
}

}  // namespace velk::tasks
