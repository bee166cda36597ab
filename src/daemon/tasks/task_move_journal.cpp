#include "daemon/tasks/task_move_journal.hpp"

#include <algorithm>
#include <array>

#include "daemon/db/db_time.hpp"
#include "util/error.hpp"
#include "util/time.hpp"
#include "wire/json_text.hpp"

namespace velk::tasks {

namespace {

constexpr std::array kPhases{wire::TaskMovePhase::Prepared,  wire::TaskMovePhase::Staged,
                             wire::TaskMovePhase::Aborting,  wire::TaskMovePhase::SourceCommitted,
                             wire::TaskMovePhase::Activated, wire::TaskMovePhase::Complete,
                             wire::TaskMovePhase::Aborted};

std::string role_text(TaskMoveRole role) { return role == TaskMoveRole::source ? "source" : "target"; }

TaskMoveRole parse_role(const std::string& text) {
    if (text == "source") return TaskMoveRole::source;
    if (text == "target") return TaskMoveRole::target;
    throw Error("invalid task move role " + text);
}

wire::TaskMovePhase parse_phase(const std::string& text) {
    for (auto p : kPhases)
        if (wire::wire_name(p) == text) return p;
    throw Error("invalid task move phase " + text);
}

std::string now_text() { return db::format_db_time(now_utc()); }

// The journal's writes reach the disk before the step goes on, whatever the connection's
// usual synchronous mode is.
template <typename Fn>
void durable_write(db::Connection& c, Fn&& write) {
    c.execute_batch("PRAGMA synchronous = FULL;");
    try {
        write();
    } catch (...) {
        c.execute_batch("PRAGMA synchronous = NORMAL;");
        throw;
    }
    c.execute_batch("PRAGMA synchronous = NORMAL;");
}

TaskMoveRecord read_record(const db::Statement& r, std::string_view decode_failure) {
    TaskMoveRecord out;
    out.role = parse_role(r.text(0));
    out.phase = parse_phase(r.text(1));
    out.bundle = with_context(std::string(decode_failure),
                              [&] { return wire::from_json_text<wire::TaskMoveBundle>(r.text(2)); });
    out.last_error = r.optional_text(3);
    return out;
}

}  // namespace

bool same_move_parameters(const wire::TaskMoveBundle& a, const wire::TaskMoveBundle& b) {
    return a.task.id == b.task.id && a.source_node_id == b.source_node_id && a.target_node_id == b.target_node_id &&
           a.destination_project_id == b.destination_project_id &&
           a.destination_working_dir == b.destination_working_dir;
}

std::string phase_display(wire::TaskMovePhase phase) { return std::string(wire::variant_name(phase)); }

void db_save_task_move(db::Database& db, const wire::TaskMoveBundle& bundle, TaskMoveRole role,
                       wire::TaskMovePhase phase, const std::optional<std::string>& last_error) {
    const std::string json = with_context("failed to serialize task move", [&] { return wire::to_json_text(bundle); });
    const std::string op = bundle.operation_id.to_string();
    if (auto existing = db_load_task_move(db, bundle.operation_id);
        existing && !same_move_parameters(existing->bundle, bundle))
        throw Error("task move operation " + op + " was already used with different parameters");
    with_context("failed to save task move journal", [&] {
        db.with([&](db::Connection& c) {
            durable_write(c, [&] {
                c.cached(
                     "INSERT INTO task_moves (operation_id, task_id, role, phase, bundle_json, last_error, updated_at) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(operation_id) DO UPDATE SET "
                     "phase = excluded.phase, last_error = excluded.last_error, updated_at = excluded.updated_at")
                    .bind_all(op, bundle.task.id.to_string(), role_text(role), std::string(wire::wire_name(phase)),
                              json, last_error, now_text())
                    .run();
            });
        });
    });
}

std::optional<TaskMoveRecord> db_load_task_move(db::Database& db, const Uuid& operation_id) {
    return db.with([&](db::Connection& c) -> std::optional<TaskMoveRecord> {
        auto q = with_context("failed to load task move journal", [&] {
            auto s = c.cached("SELECT role, phase, bundle_json, last_error FROM task_moves WHERE operation_id = ?1");
            s.bind(1, operation_id.to_string());
            return s;
        });
        if (!with_context("failed to load task move journal", [&] { return q.step(); })) return std::nullopt;
        return read_record(q, "failed to decode task move bundle");
    });
}

std::optional<TaskMoveRecord> db_load_active_task_move(db::Database& db, const Uuid& task_id) {
    return db.with([&](db::Connection& c) -> std::optional<TaskMoveRecord> {
        auto q = c.cached(
            "SELECT role, phase, bundle_json, last_error FROM task_moves WHERE task_id = ?1 "
            "AND phase NOT IN ('complete', 'aborted') ORDER BY updated_at DESC LIMIT 1");
        q.bind(1, task_id.to_string());
        if (!with_context("failed to load active task move", [&] { return q.step(); })) return std::nullopt;
        return read_record(q, "failed to decode active task move bundle");
    });
}

std::vector<TaskMoveRecord> db_load_active_task_moves(db::Database& db) {
    return db.with([&](db::Connection& c) {
        std::vector<TaskMoveRecord> out;
        auto q = c.cached(
            "SELECT role, phase, bundle_json, last_error FROM task_moves "
            "WHERE phase NOT IN ('complete', 'aborted')");
        while (with_context("failed to load active task move", [&] { return q.step(); }))
            out.push_back(read_record(q, "failed to decode active task move bundle"));
        return out;
    });
}

bool db_claim_task_move_phase(db::Database& db, const Uuid& operation_id, TaskMoveRole role,
                              const std::vector<wire::TaskMovePhase>& from, wire::TaskMovePhase to,
                              const std::optional<std::string>& last_error) {
    const std::string op = operation_id.to_string();
    // Read and write under the one connection lock, so two claims on a row cannot both win.
    return db.with([&](db::Connection& c) {
        std::string role_read, phase_read;
        {
            auto q = c.cached("SELECT role, phase FROM task_moves WHERE operation_id = ?1");
            q.bind(1, op);
            if (!with_context("failed to claim task move phase", [&] { return q.step(); }))
                throw Error("task move operation " + op + " not found");
            role_read = q.text(0);
            phase_read = q.text(1);
        }
        const auto stored_role = parse_role(role_read);
        const auto stored_phase = parse_phase(phase_read);
        if (stored_role != role) throw Error("task move operation " + op + " belongs to a different node role");
        if (std::find(from.begin(), from.end(), stored_phase) == from.end()) return false;
        with_context("failed to persist claimed task move phase", [&] {
            durable_write(c, [&] {
                c.cached("UPDATE task_moves SET phase = ?2, last_error = ?3, updated_at = ?4 WHERE operation_id = ?1")
                    .bind_all(op, std::string(wire::wire_name(to)), last_error, now_text())
                    .run();
            });
        });
        return true;
    });
}

void db_update_task_move_phase(db::Database& db, const Uuid& operation_id, wire::TaskMovePhase phase,
                               const std::optional<std::string>& last_error) {
    const std::string op = operation_id.to_string();
    const auto changed = with_context("failed to update task move phase", [&] {
        return db.with([&](db::Connection& c) {
            std::int64_t n = 0;
            durable_write(c, [&] {
                c.cached("UPDATE task_moves SET phase = ?2, last_error = ?3, updated_at = ?4 WHERE operation_id = ?1")
                    .bind_all(op, std::string(wire::wire_name(phase)), last_error, now_text())
                    .run();
                n = c.changes();
            });
            return n;
        });
    });
    if (changed == 0) throw Error("task move operation " + op + " not found");
}

}  // namespace velk::tasks
