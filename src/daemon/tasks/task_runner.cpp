// One run of a task: its start as a session, its time-out, its end, retry and notification.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cctype>

#include "daemon/core/awaitable_operators.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/notifications/record_notification.hpp"
#include "daemon/sessions/agent_workspace.hpp"
#include "daemon/sessions/session_control.hpp"
#include "daemon/sessions/session_lookups.hpp"
#include "daemon/sessions/session_spawner.hpp"
#include "daemon/tasks/cron_expression.hpp"
#include "daemon/tasks/scheduler.hpp"
#include "daemon/tasks/scheduler_loops.hpp"
#include "daemon/tasks/task_schedule.hpp"
#include "daemon/tasks/task_store.hpp"
#include "util/error.hpp"
#include "util/test_hooks.hpp"

namespace velk::tasks {

namespace asio = boost::asio;
using namespace velk::awaitable_operators;

namespace {

std::string name_or_unnamed(const wire::Task& t) { return t.name.value_or("unnamed"); }

bool has_non_blank(const std::string& s) {
    for (char c : s)
        if (!std::isspace(static_cast<unsigned char>(c))) return true;
    return false;
}

std::string error_text(const std::exception_ptr& ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const Error& e) {
        return e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// An ended PTY session stays in the table (and looks live) until its cleanup; its exit is what counts.
// How a run ended, and whether that counts as a failure.
std::pair<wire::TaskRunStatus, bool> run_outcome(bool cancelled, bool timed_out, bool lost,
                                                 std::optional<std::int32_t> exit_code) {
    if (cancelled) return {wire::TaskRunStatus::Cancelled, false};
    if (timed_out) return {wire::TaskRunStatus::TimedOut, true};
    // Its end was missed: the exit code is unknown, so it counts as failed.
    if (lost) return {wire::TaskRunStatus::Interrupted, true};
    if (exit_code && *exit_code != 0) return {wire::TaskRunStatus::Failed, true};
    return {wire::TaskRunStatus::Completed, false};
}

bool session_still_runs(const sessions::SessionLookups* sessions, const Uuid& id) {
    if (!sessions) return false;
    sessions::SessionPtr s;
    try {
        s = sessions->get_session(id);
    } catch (const Error&) {
        return false;
    }
    const auto v = s->view();
    return v.live_here && !v.exited;
}

}  // namespace

struct Scheduler::RunStart {
    Uuid task_id;
    Uuid session_id;
    Uuid run_id;
    std::uint32_t attempt = 1;
    SystemTime started_at;
};

std::optional<std::string> Scheduler::run_as_user_for(const wire::Task&,
                                                      const std::optional<ProjectForTask>& project) const {
    auto default_user = [&] { return deps_.default_session_user ? deps_.default_session_user() : std::nullopt; };
    if (!project || project->run_as_users.empty()) return default_user();
    if (auto node = local_node_id()) {
        if (auto it = project->run_as_users.find(node->to_string()); it != project->run_as_users.end())
            return it->second;
    }
    if (auto it = project->run_as_users.find("*"); it != project->run_as_users.end()) return it->second;
    return default_user();
}

std::optional<wire::Task> Scheduler::task_to_run(Uuid task_id, std::optional<SystemTime> due_by, RunStart& start) {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end()) return std::nullopt;
    const wire::Task& task = it->second;
    // The tick chose the task a moment ago: under the claim, it must still be due.
    if (due_by && (task.status != wire::TaskStatus::Pending ||
                   (task.next_run_at && *task.next_run_at > std::max(*due_by, now_utc()))))
        return std::nullopt;
    if (task.session_id && in_flight_.contains(*task.session_id)) {
        log::info(log_target::tasks, "skipping run: a run is already in flight for this task",
                  {{"task_id", task_id.to_string()}, {"session_id", task.session_id->to_string()}});
        return std::nullopt;
    }
    auto r = retry_attempts_.find(task_id);
    start.attempt = r == retry_attempts_.end() ? 1 : r->second + 1;
    return task;
}

asio::awaitable<std::optional<ProjectForTask>> Scheduler::project_of(wire::Task task) {
    std::optional<ProjectForTask> project;
    if (!task.project_id || !deps_.lookup_project) co_return project;
    auto lookup = [fn = deps_.lookup_project, id = *task.project_id] { return fn(id); };
    try {
        project = co_await run_blocking(std::move(lookup));
    } catch (const std::exception& e) {
        log::warn(log_target::tasks, "failed to look up the task's project",
                  {{"task_id", task.id.to_string()}, {"error", e.what()}});
    }
    co_return project;
}

asio::awaitable<void> Scheduler::mark_running(RunStart start) {
    wire::TaskRun run;
    run.id = start.run_id;
    run.task_id = start.task_id;
    run.session_id = start.session_id;
    run.attempt = start.attempt;
    run.status = wire::TaskRunStatus::Running;
    run.started_at = start.started_at;
    co_await persist_task_run(run);

    std::optional<wire::Task> marked;
    {
        std::lock_guard lock(mutex_);
        if (auto it = tasks_.find(start.task_id); it != tasks_.end()) {
            wire::Task& t = it->second;
            t.last_run_at = start.started_at;
            t.session_id = start.session_id;
            if (const auto* iv = t.schedule.get_if<wire::task_schedule::Interval>()) {
                t.next_run_at = on_tick(add_seconds(start.started_at, iv->seconds));
            } else if (const auto* cron = t.schedule.get_if<wire::task_schedule::Cron>()) {
                if (auto expr = CronExpression::try_parse(cron->expression))
                    t.next_run_at = on_tick(expr->next_after(now_utc()));
            }
            t.status = wire::TaskStatus::Running;
            marked = t;
        }
    }
    if (marked) {
        if (auto db = deps_.database) {
            try {
                auto save = [db, t = *marked] { db_save_task(*db, t); };
                co_await run_blocking(std::move(save));
            } catch (const std::exception& e) {
                log::warn(log_target::tasks, "failed to persist running task state",
                          {{"task_id", start.task_id.to_string()}, {"error", e.what()}});
            }
        }
        publish(*marked);
    }
    std::lock_guard lock(mutex_);
    in_flight_[start.session_id] = InFlightRun{start.task_id, start.run_id, start.attempt, start.started_at};
}

asio::awaitable<void> Scheduler::start_run_session(wire::Task task, RunStart start, std::string working_dir,
                                                   std::optional<std::string> run_as_user) {
    const std::string& command_line = task.executor.get_if<wire::task_executor::Shell>()->command_line;
    sessions::SpawnRequest req;
    req.session_id = start.session_id;
    req.command = "/bin/sh";
    req.arguments = std::vector<std::string>{"-c", command_line};
    req.task_command_line = command_line;
    req.refusal = sessions::agent_refusal("the task's agent was not started", "the task");
    req.working_dir = std::move(working_dir);
    req.name = task.name.value_or("");
    req.extra_env = task.env;
    req.run_as_user = std::move(run_as_user);
    req.mode = wire::SessionMode::Pty;
    req.provider = wire::AgentProvider::Claude;
    req.hidden = true;
    std::exception_ptr failed;
    try {
        if (!deps_.sessions) throw Error("no session manager on this daemon");
        co_await deps_.sessions.control->spawn_session(std::move(req));
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) {
        co_await spawn_failed(start, error_text(failed));
        std::rethrow_exception(failed);
    }
}

// A run of the task, if it is still to run: stored as running, its session started, and its
// time limit watched.
asio::awaitable<void> Scheduler::run_task(Uuid task_id, std::optional<SystemTime> due_by) {
    auto claim = task_execution_claim(task_id);
    if (!claim) {
        log::info(log_target::tasks, "skipping run: task is starting or fenced for migration",
                  {{"task_id", task_id.to_string()}});
        co_return;
    }
    RunStart start;
    start.task_id = task_id;
    const std::optional<wire::Task> due = task_to_run(task_id, due_by, start);
    if (!due) co_return;
    const wire::Task& task = *due;
    log::info(log_target::tasks, "running task",
              {{"task_id", task_id.to_string()}, {"task_name", name_or_unnamed(task)}, {"attempt", start.attempt}});

    const std::optional<ProjectForTask> project = co_await project_of(task);
    auto run_as_user = run_as_user_for(task, project);
    std::string working_dir = task.working_dir;
    if (!has_non_blank(working_dir) && project) working_dir = project->working_dir;

    start.session_id = Uuid::new_v4();
    start.run_id = Uuid::new_v4();
    start.started_at = now_utc();
    co_await mark_running(start);
    co_await start_run_session(task, start, std::move(working_dir), std::move(run_as_user));
    // A cancel that came while the session was being spawned found nothing to kill yet.
    bool cancelled = false;
    {
        std::lock_guard lock(mutex_);
        auto it = tasks_.find(task_id);
        cancelled = it != tasks_.end() && it->second.status == wire::TaskStatus::Cancelled &&
                    it->second.session_id == start.session_id;
    }
    if (cancelled) {
        co_await deps_.sessions.control->kill(start.session_id);
        co_return;
    }
    if (task.timeout_seconds && *task.timeout_seconds > 0) {
        loops_->tasks.spawn(executor_,
                            watch_timeout(weak_from_this(), loops_, task_id, start.session_id, *task.timeout_seconds));
    }
}

asio::awaitable<void> Scheduler::spawn_failed(RunStart start, std::string error) {
    {
        std::lock_guard lock(mutex_);
        in_flight_.erase(start.session_id);
    }
    log::warn(log_target::tasks, "task session failed to spawn",
              {{"task_id", start.task_id.to_string()}, {"error", error}});
    wire::TaskRun run;
    run.id = start.run_id;
    run.task_id = start.task_id;
    run.session_id = start.session_id;
    run.attempt = start.attempt;
    run.status = wire::TaskRunStatus::Failed;
    run.started_at = start.started_at;
    run.finished_at = now_utc();
    run.output = "failed to start task: " + error;
    co_await persist_task_run(run);
    std::optional<wire::Task> updated;
    {
        std::lock_guard lock(mutex_);
        retry_attempts_.erase(start.task_id);
        if (auto it = tasks_.find(start.task_id); it != tasks_.end()) {
            it->second.session_id.reset();
            it->second.status = it->second.schedule.kind() == wire::TaskScheduleKind::OneShot
                                    ? wire::TaskStatus::Failed
                                    : wire::TaskStatus::Pending;
            updated = it->second;
        }
    }
    if (!updated) co_return;
    publish(*updated);
    co_await save_task_logged(*updated, "failed to persist spawn-failure task state: ");
}

asio::awaitable<void> Scheduler::persist_task_run(wire::TaskRun run) {
    deps_.task_run.send(std::make_shared<const wire::TaskRun>(run));
    auto db = deps_.database;
    if (!db) co_return;
    try {
        auto save = [db, run] { db_save_task_run(*db, run); };
        co_await run_blocking(std::move(save));
    } catch (const std::exception& e) {
        log::warn(log_target::tasks, "failed to persist task run",
                  {{"run_id", run.id.to_string()}, {"error", e.what()}});
    }
}

asio::awaitable<void> Scheduler::watch_timeout(std::weak_ptr<Scheduler> weak, std::shared_ptr<Loops> loops,
                                               Uuid task_id, Uuid session_id, std::uint64_t timeout_secs) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::seconds(std::min(timeout_secs, kMaxTaskSeconds)));
    auto waited = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                            loops->stop.async_receive(asio::as_tuple(asio::use_awaitable)));
    if (waited.index() != 0) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    {
        std::lock_guard lock(self->mutex_);
        if (!self->in_flight_.contains(session_id)) co_return;
        self->timed_out_.insert(session_id);
    }
    log::warn(
        log_target::tasks, "task run exceeded timeout; killing session",
        {{"task_id", task_id.to_string()}, {"session_id", session_id.to_string()}, {"timeout_secs", timeout_secs}});
    if (self->deps_.sessions) co_await self->deps_.sessions.control->kill(session_id);
}

asio::awaitable<void> Scheduler::finish_run(Uuid session_id, std::optional<std::int32_t> exit_code, bool lost) {
    InFlightRun flight;
    bool timed_out = false;
    {
        std::lock_guard lock(mutex_);
        auto it = in_flight_.find(session_id);
        if (it == in_flight_.end()) co_return;
        flight = it->second;
        in_flight_.erase(it);
        finishing_.insert(flight.task_id);
        timed_out = timed_out_.erase(session_id) > 0;
    }
    // The run counts as unfinished until its end and the task after it are stored.
    struct Finished {
        Scheduler& s;
        Uuid task_id;
        ~Finished() {
            std::lock_guard lock(s.mutex_);
            s.finishing_.erase(s.finishing_.find(task_id));
        }
    } finished{*this, flight.task_id};
    if (test_hooks::finish_run_waits_for_move()) {
        // Until a move has tried the task and let it go.
        const auto fences = move_fences_taken_.load();
        co_await hold_for_test("finishing a task run waits for a move of the task", flight.task_id,
                               [&] { return move_fences_taken_.load() != fences && !held_by_move(flight.task_id); });
    }
    std::optional<std::string> output;
    if (deps_.sessions) {
        output = deps_.sessions.lookups->output_text(session_id, kMaxTaskRunOutputBytes);
        co_await deps_.sessions.control->kill(session_id);
    }
    bool cancelled = false;
    {
        std::lock_guard lock(mutex_);
        auto it = tasks_.find(flight.task_id);
        cancelled = it != tasks_.end() && it->second.status == wire::TaskStatus::Cancelled;
    }
    const auto [status, failed] = run_outcome(cancelled, timed_out, lost, exit_code);
    const SystemTime now = now_utc();
    wire::TaskRun run;
    run.id = flight.run_id;
    run.task_id = flight.task_id;
    run.session_id = session_id;
    run.attempt = flight.attempt;
    run.status = status;
    run.started_at = flight.started_at;
    run.finished_at = now;
    run.exit_code = exit_code;
    run.output = std::move(output);
    co_await persist_task_run(run);

    std::optional<wire::Task> updated;
    bool will_retry = false;
    {
        std::lock_guard lock(mutex_);
        auto it = tasks_.find(flight.task_id);
        if (it == tasks_.end()) co_return;
        wire::Task& t = it->second;
        will_retry = failed && flight.attempt <= t.max_retries;
        t.last_exit_code = exit_code;
        t.session_id.reset();
        if (will_retry) {
            t.next_run_at = on_tick(add_seconds_saturating(now, t.retry_delay_seconds));
            t.status = wire::TaskStatus::Pending;
        } else if (t.status == wire::TaskStatus::Cancelled) {
        } else if (t.schedule.kind() == wire::TaskScheduleKind::OneShot) {
            t.status = failed ? wire::TaskStatus::Failed : wire::TaskStatus::Completed;
        } else {
            t.status = wire::TaskStatus::Pending;
            // A run that outlasted the tick its next one was shown at: the next tick starts it.
            t.next_run_at = on_tick(t.next_run_at);
        }
        updated = t;
        if (will_retry)
            retry_attempts_[flight.task_id] = flight.attempt;
        else
            retry_attempts_.erase(flight.task_id);
    }
    log::info(log_target::tasks, "task run completed",
              {{"task_id", flight.task_id.to_string()},
               {"task_name", name_or_unnamed(*updated)},
               {"exit_code", exit_code ? std::to_string(*exit_code) : std::string("none")},
               {"status", std::string(wire::wire_name(updated->status))},
               {"run_status", std::string(wire::wire_name(status))},
               {"attempt", flight.attempt},
               {"will_retry", will_retry}});
    publish(*updated);
    if (!will_retry && status != wire::TaskRunStatus::Cancelled &&
        (failed ? updated->notify_on_failure : updated->notify_on_success))
        record_notification(*updated, failed, exit_code);
    co_await save_task_logged(*updated, "failed to persist task completion: ");
}

void Scheduler::record_notification(const wire::Task& task, bool failed, std::optional<std::int32_t> exit_code) {
    std::string body = task.name.value_or("Task") + (failed ? " failed" : " succeeded");
    if (exit_code) body += " (exit " + std::to_string(*exit_code) + ")";
    notifications::record_notification(deps_.database, failed ? "task_failure" : "task_success", std::nullopt,
                                       std::nullopt, failed ? "Task failed" : "Task succeeded", std::move(body));
}

asio::awaitable<void> Scheduler::completion_loop(std::weak_ptr<Scheduler> weak, std::shared_ptr<Loops> loops) {
    auto& rx = *loops->completions;
    for (;;) {
        auto got = co_await (rx.recv() || loops->stop.async_receive(asio::as_tuple(asio::use_awaitable)));
        if (got.index() != 0) co_return;
        auto r = std::get<0>(std::move(got));
        if (r.status == RecvStatus::closed) co_return;
        auto self = weak.lock();
        if (!self) co_return;
        std::exception_ptr failed;
        try {
            if (r.status == RecvStatus::lagged) {
                log::warn(log_target::tasks, "scheduler completion listener lagged", {{"skipped", r.skipped}});
                // Finish what is still held first, so only the runs whose end was lost are reconciled.
                // Ends keep coming while these finish (each finished run's session is killed, which
                // announces it again), so a second lag report only means more were lost.
                for (auto held = rx.try_recv(); held.status == RecvStatus::ok || held.status == RecvStatus::lagged;
                     held = rx.try_recv()) {
                    if (held.status == RecvStatus::ok)
                        co_await self->finish_run(held.value->session_id, held.value->exit_code, false);
                }
                co_await self->reconcile_lost_completions();
            } else if (r.status == RecvStatus::ok) {
                co_await self->finish_run(r.value->session_id, r.value->exit_code, false);
            }
        } catch (...) {
            failed = std::current_exception();
        }
        if (failed) log::error(log_target::tasks, "failed to finish task run", {{"error", error_text(failed)}});
    }
}

asio::awaitable<void> Scheduler::reconcile_lost_completions() {
    std::vector<Uuid> sessions;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, run] : in_flight_) sessions.push_back(id);
    }
    for (const auto& id : sessions) {
        // A session that still runs will report its end; one that ended lost its report.
        if (session_still_runs(deps_.sessions.lookups.get(), id)) continue;
        co_await finish_run(id, std::nullopt, true);
    }
}

}  // namespace velk::tasks
