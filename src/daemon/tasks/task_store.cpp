#include "daemon/tasks/task_store.hpp"

#include <algorithm>
#include <cstdint>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/db/db_time.hpp"
#include "daemon/db/store_support.hpp"
#include "util/error.hpp"
#include "wire/json_text.hpp"

namespace velk::tasks {

namespace {

std::optional<std::string> uuid_text(const std::optional<Uuid>& id) {
    return id ? std::optional(id->to_string()) : std::nullopt;
}

std::optional<std::string> time_text(const std::optional<SystemTime>& t) {
    return t ? std::optional(db::format_db_time(*t)) : std::nullopt;
}

std::optional<std::int64_t> to_i64(const std::optional<std::int32_t>& v) {
    return v ? std::optional<std::int64_t>(*v) : std::nullopt;
}

// SQLite integers are signed: values above the signed range are stored as their bit pattern.
std::int64_t to_i64(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// A count or duration stored below zero (written by hand or by another program) reads as none.
std::uint64_t not_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

std::optional<Uuid> optional_uuid(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return Uuid::try_parse(*text);
}

std::optional<SystemTime> optional_time(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return db::parse_db_time_lenient(*text);
}

wire::TaskRun read_run(const db::Statement& r) {
    wire::TaskRun run;
    run.id = Uuid::parse(r.text(0));
    run.task_id = Uuid::parse(r.text(1));
    run.session_id = optional_uuid(r.optional_text(2));
    run.attempt = static_cast<std::uint32_t>(std::clamp<std::int64_t>(r.int64(3), 1, UINT32_MAX));
    run.status = task_run_status_from_db(r.text(4));
    run.started_at = parse_rfc3339(r.text(5));
    run.finished_at = optional_time(r.optional_text(6));
    if (auto code = r.optional_int64(7)) run.exit_code = static_cast<std::int32_t>(*code);
    run.output = r.optional_text(8);
    return run;
}

}  // namespace

std::string_view task_status_db_text(wire::TaskStatus s) { return wire::variant_name(s); }
std::string_view task_run_status_db_text(wire::TaskRunStatus s) { return wire::variant_name(s); }

wire::TaskStatus task_status_from_db(std::string_view text) {
    if (text == "Completed") return wire::TaskStatus::Completed;
    if (text == "Failed") return wire::TaskStatus::Failed;
    if (text == "Cancelled") return wire::TaskStatus::Cancelled;
    return wire::TaskStatus::Pending;
}

wire::TaskRunStatus task_run_status_from_db(std::string_view text) {
    if (text == "Running") return wire::TaskRunStatus::Running;
    if (text == "Completed") return wire::TaskRunStatus::Completed;
    if (text == "TimedOut") return wire::TaskRunStatus::TimedOut;
    if (text == "Cancelled") return wire::TaskRunStatus::Cancelled;
    if (text == "Interrupted") return wire::TaskRunStatus::Interrupted;
    return wire::TaskRunStatus::Failed;
}

void db_save_task(db::Database& db, const wire::Task& t) {
    log::debug(log_target::tasks, "saving task to database", {{"task_id", t.id.to_string()}});
    const std::string schedule =
        with_context("failed to serialize task schedule", [&] { return wire::to_json_text(t.schedule); });
    const std::string executor =
        with_context("failed to serialize task executor", [&] { return wire::to_json_text(t.executor); });
    const std::string env = with_context("failed to serialize task env", [&] { return wire::to_json_text(t.env); });
    with_context("failed to save task", [&] {
        db.with([&](db::Connection& c) {
            c.cached(
                 "INSERT INTO tasks (id, project_id, name, executor, working_dir, schedule, status, created_at, "
                 "last_run_at, next_run_at, session_id, last_exit_code, env, timeout_seconds, max_retries, "
                 "retry_delay_seconds, notify_on_success, notify_on_failure) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                 "?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) ON CONFLICT(id) DO UPDATE SET "
                 "project_id = excluded.project_id, name = excluded.name, executor = excluded.executor, "
                 "working_dir = excluded.working_dir, schedule = excluded.schedule, status = excluded.status, "
                 "created_at = excluded.created_at, last_run_at = excluded.last_run_at, "
                 "next_run_at = excluded.next_run_at, session_id = excluded.session_id, "
                 "last_exit_code = excluded.last_exit_code, env = excluded.env, "
                 "timeout_seconds = excluded.timeout_seconds, max_retries = excluded.max_retries, "
                 "retry_delay_seconds = excluded.retry_delay_seconds, "
                 "notify_on_success = excluded.notify_on_success, notify_on_failure = excluded.notify_on_failure")
                .bind_all(t.id.to_string(), uuid_text(t.project_id), t.name, executor, t.working_dir, schedule,
                          std::string(task_status_db_text(t.status)), db::format_db_time(t.created_at),
                          time_text(t.last_run_at), time_text(t.next_run_at), uuid_text(t.session_id),
                          to_i64(t.last_exit_code), env,
                          t.timeout_seconds ? std::optional(to_i64(*t.timeout_seconds)) : std::nullopt, t.max_retries,
                          to_i64(t.retry_delay_seconds), t.notify_on_success, t.notify_on_failure)
                .run();
        });
    });
}

void db_delete_task(db::Database& db, const Uuid& task_id) {
    log::debug(log_target::tasks, "deleting task from database", {{"task_id", task_id.to_string()}});
    with_context("failed to delete task", [&] {
        db.with(
            [&](db::Connection& c) { c.cached("DELETE FROM tasks WHERE id = ?1").bind(1, task_id.to_string()).run(); });
    });
}

std::vector<wire::Task> db_load_tasks(db::Database& db) {
    log::debug(log_target::tasks, "loading all tasks from database");
    auto tasks = db.with([&](db::Connection& c) {
        auto stmt = with_context("failed to prepare task load", [&] {
            return c.prepare(
                "SELECT id, project_id, name, executor, working_dir, schedule, status, created_at, last_run_at, "
                "next_run_at, session_id, last_exit_code, env, timeout_seconds, max_retries, retry_delay_seconds, "
                "notify_on_success, notify_on_failure FROM tasks");
        });
        std::vector<wire::Task> out;
        while (with_context("failed to query tasks", [&] { return stmt.step(); })) {
            wire::Task t;
            std::string id_text, executor, schedule;
            try {
                id_text = stmt.text(0);
                t.id = Uuid::parse(id_text);
                t.project_id = optional_uuid(stmt.optional_text(1));
                t.name = stmt.optional_text(2);
                executor = stmt.text(3);
                t.working_dir = stmt.text(4);
                schedule = stmt.text(5);
                t.status = task_status_from_db(stmt.text(6));
                t.created_at = parse_rfc3339(stmt.text(7));
                t.last_run_at = optional_time(stmt.optional_text(8));
                t.next_run_at = optional_time(stmt.optional_text(9));
                t.session_id = optional_uuid(stmt.optional_text(10));
                if (auto code = stmt.optional_int64(11)) t.last_exit_code = static_cast<std::int32_t>(*code);
                if (auto env = stmt.optional_text(12)) {
                    try {
                        t.env = wire::from_json_text<std::map<std::string, std::string>>(*env);
                    } catch (const std::exception&) {
                        t.env.clear();
                    }
                }
                if (auto v = stmt.optional_int64(13)) t.timeout_seconds = not_negative(*v);
                t.max_retries = static_cast<std::uint32_t>(
                    std::min<std::uint64_t>(not_negative(stmt.optional_int64(14).value_or(0)), UINT32_MAX));
                t.retry_delay_seconds = not_negative(stmt.optional_int64(15).value_or(0));
                t.notify_on_success = stmt.boolean(16);
                t.notify_on_failure = stmt.boolean(17);
            } catch (const std::exception& e) {
                log::warn(log_target::tasks, "skipping malformed task row", {{"error", e.what()}});
                continue;
            }
            try {
                t.executor = wire::from_json_text<wire::TaskExecutor>(executor);
            } catch (const std::exception& e) {
                log::warn(log_target::tasks, "skipping task: bad executor JSON",
                          {{"task_id", id_text}, {"error", e.what()}});
                continue;
            }
            try {
                t.schedule = wire::from_json_text<wire::TaskSchedule>(schedule);
            } catch (const std::exception& e) {
                log::warn(log_target::tasks, "skipping task: bad schedule JSON",
                          {{"task_id", id_text}, {"error", e.what()}});
                continue;
            }
            out.push_back(std::move(t));
        }
        return out;
    });
    log::debug(log_target::tasks, "loaded tasks from database", {{"count", tasks.size()}});
    return tasks;
}

void db_save_task_run(db::Database& db, const wire::TaskRun& run) {
    db.with([&](db::Connection& c) {
        with_context("failed to save task run", [&] {
            c.cached(
                 "INSERT OR REPLACE INTO task_runs (id, task_id, session_id, attempt, status, started_at, "
                 "finished_at, exit_code, output) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
                .bind_all(run.id.to_string(), run.task_id.to_string(), uuid_text(run.session_id), run.attempt,
                          std::string(task_run_status_db_text(run.status)), db::format_db_time(run.started_at),
                          time_text(run.finished_at), to_i64(run.exit_code), run.output)
                .run();
        });
        with_context("failed to prune task runs", [&] {
            c.cached(
                 "DELETE FROM task_runs WHERE task_id = ?1 AND status NOT IN ('Failed', 'TimedOut') AND id NOT IN "
                 "(SELECT id FROM task_runs WHERE task_id = ?1 ORDER BY started_at DESC LIMIT ?2)")
                .bind_all(run.task_id.to_string(), kKeptTaskRuns)
                .run();
        });
    });
}

std::vector<wire::TaskRun> db_load_task_runs(db::Database& db, const Uuid& task_id) {
    return db.with([&](db::Connection& c) {
        auto stmt = with_context("failed to prepare task run load", [&] {
            return c.cached(
                "SELECT id, task_id, session_id, attempt, status, started_at, finished_at, exit_code, output "
                "FROM task_runs WHERE task_id = ?1 ORDER BY started_at DESC");
        });
        stmt.bind(1, task_id.to_string());
        std::vector<wire::TaskRun> out;
        while (with_context("failed to query task runs", [&] { return stmt.step(); })) {
            try {
                out.push_back(read_run(stmt));
            } catch (const std::exception& e) {
                log::warn(log_target::tasks, "skipping malformed task_run row", {{"error", e.what()}});
            }
        }
        return out;
    });
}

void db_clear_task_runs(db::Database& db, const Uuid& task_id) {
    with_context("failed to clear task runs", [&] {
        db.with([&](db::Connection& c) {
            c.cached("DELETE FROM task_runs WHERE task_id = ?1").bind(1, task_id.to_string()).run();
        });
    });
}

std::vector<wire::TaskRun> db_mark_interrupted_task_runs(db::Database& db) {
    return with_context("failed to mark interrupted task runs", [&] {
        return db.with([&](db::Connection& c) {
            db::Transaction tx(c);
            std::vector<wire::TaskRun> out;
            auto stmt = c.prepare(
                "SELECT id, task_id, session_id, attempt, status, started_at, finished_at, exit_code, output "
                "FROM task_runs WHERE status = 'Running'");
            while (stmt.step()) {
                try {
                    auto run = read_run(stmt);
                    run.status = wire::TaskRunStatus::Interrupted;
                    out.push_back(std::move(run));
                } catch (const std::exception&) {
                    // still marked below; it only takes no part in retries
                }
            }
            c.prepare("UPDATE task_runs SET status = 'Interrupted' WHERE status = 'Running'").run();
            tx.commit();
            return out;
        });
    });
}

}  // namespace velk::tasks
