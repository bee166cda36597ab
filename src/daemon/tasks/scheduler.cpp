// The task table and its requests: restore, create, update, delete, cancel, lookups, claims.
#include "daemon/tasks/scheduler.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/sessions/session_control.hpp"
#include "daemon/tasks/task_move_steps.hpp"
#include "daemon/tasks/task_schedule.hpp"
#include "daemon/tasks/task_store.hpp"
#include "util/error.hpp"
#include "util/path_text.hpp"
#include "util/test_hooks.hpp"
#include "wire/client_message.hpp"
#include "wire/json_text.hpp"

namespace velk::tasks {

namespace asio = boost::asio;

namespace {

std::string name_or_unnamed(const wire::Task& t) { return t.name.value_or("unnamed"); }

// Compares the JSON forms, so a difference counts only if it shows in what to_json_text writes.
bool same_task(const wire::Task& a, const wire::Task& b) { return wire::to_json_text(a) == wire::to_json_text(b); }

Error moving_error(const Uuid& task_id, const Uuid& operation_id) {
    return Error("task " + task_id.to_string() + " is held by task move operation " + operation_id.to_string() +
                 "; retry or abort that move first");
}

// Tests make a clear that found the task free meet a move that takes it before the clear writes.
void wait_for_move(const Scheduler& s, const Uuid& task_id) {
    log::warn(log_target::tasks, "clearing task runs waits for a move of the task", {{"task_id", task_id.to_string()}});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Gives up after 60 seconds without an error, and the clear goes on either way. The sleep
    // blocks its thread, so this belongs inside run_blocking, as in clear_task_runs, and not
    // directly in a coroutine.
    while (!s.held_by_move(task_id) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

Scheduler::ExecutionClaim::~ExecutionClaim() {
    if (!mutex_) return;
    std::lock_guard lock(*mutex_);
    auto it = claims_->find(task_id_);
    // Erases just the entry this claim made. The entry may be gone by now, or the task may be held
    // by a move fence or by a later claim with another token, and those must stay.
    if (it != claims_->end() && !it->second.move_fence && it->second.token == token_) claims_->erase(it);
}

Scheduler::Scheduler(asio::any_io_executor executor, SchedulerDeps deps)
    : executor_(std::move(executor)), deps_(std::move(deps)) {}

void Scheduler::set_local_node_id(std::optional<Uuid> id) {
    std::lock_guard lock(mutex_);
    // The outer optional records that an id was set at all. The first call therefore wins, even
    // when it passes nullopt for a daemon without a node id, and later calls change nothing.
    if (!local_node_id_) local_node_id_ = id;
}

std::optional<Uuid> Scheduler::local_node_id() const {
    std::lock_guard lock(mutex_);
    return local_node_id_ ? *local_node_id_ : std::nullopt;
}

void Scheduler::publish(const wire::Task& task) { deps_.task_update.send(std::make_shared<const wire::Task>(task)); }

std::optional<ProjectForTask> Scheduler::lookup_project(const Uuid& project_id) const {
    if (!deps_.lookup_project) return std::nullopt;
    return deps_.lookup_project(project_id);
}

// Changes the table alone: nothing is saved or published, which is left to the caller.
// remove_task_entry and publish_task_delete are split in the same way.
void Scheduler::put_task(wire::Task task) {
    std::lock_guard lock(mutex_);
    const Uuid id = task.id;
    tasks_[id] = std::move(task);
}

void Scheduler::remove_task_entry(const Uuid& task_id) {
    std::lock_guard lock(mutex_);
    tasks_.erase(task_id);
}

void Scheduler::publish_task_delete(const Uuid& task_id) { deps_.task_delete.send(task_id); }

// Returns a copy, so a caller can keep it across a co_await while the table changes; it may be out
// of date by then.
std::optional<wire::Task> Scheduler::get_task(const Uuid& task_id) const {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end()) return std::nullopt;
    return it->second;
}

std::vector<wire::Task> Scheduler::list_tasks() const {
    std::lock_guard lock(mutex_);
    std::vector<wire::Task> out;
    out.reserve(tasks_.size());
    for (const auto& [id, t] : tasks_) out.push_back(t);
    return out;
}

bool Scheduler::is_in_flight(const Uuid& session_id) const {
    std::lock_guard lock(mutex_);
    return in_flight_.contains(session_id);
}

bool Scheduler::has_unfinished_run(const Uuid& task_id) const {
    std::lock_guard lock(mutex_);
    // A task listed in finishing_ counts as unfinished even when no session of it is in flight.
    // in_flight_ is keyed by session id, so the task has to be searched for among its values.
    if (finishing_.contains(task_id)) return true;
    return std::any_of(in_flight_.begin(), in_flight_.end(),
                       [&](const auto& run) { return run.second.task_id == task_id; });
}

// Waits on a timer instead of sleeping, so the executor stays free for the move being waited for.
// After 60 seconds it returns without an error, whether or not `done` holds.
asio::awaitable<void> Scheduler::hold_for_test(const char* what, Uuid task_id, std::function<bool()> done) {
    log::warn(log_target::tasks, what, {{"task_id", task_id.to_string()}});
    asio::steady_timer timer(executor_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// --- restore ---

asio::awaitable<void> Scheduler::restore_from_database() {
    auto db = deps_.database;
    if (!db) co_return;
    auto mark = [db] { return db_mark_interrupted_task_runs(*db); };
    std::vector<wire::TaskRun> interrupted = co_await run_blocking(std::move(mark));
    if (!interrupted.empty())
        log::info(log_target::tasks, "marked orphaned task runs as interrupted", {{"count", interrupted.size()}});
    auto load = [db] { return db_load_tasks(*db); };
    std::vector<wire::Task> loaded = co_await run_blocking(std::move(load));

    // A run cut off by the end of the last process is no failure of the task: the task, pending
    // again as loaded, runs by its schedule (a one-shot task at the next tick). A one-shot run
    // cut off keeps its numbering, so its history reads on from the interrupted attempt.
    std::unordered_map<Uuid, std::uint32_t> last_attempt;
    for (const auto& run : interrupted) {
        // A new entry starts at 0, so this leaves the highest attempt of each task: interrupted
        // attempts 1 and 3 give 3.
        auto& a = last_attempt[run.task_id];
        a = std::max(a, run.attempt);
    }
    // Read before the block below, because local_node_id locks mutex_ itself.
    const auto node = local_node_id();
    {
        std::lock_guard lock(mutex_);
        for (auto& t : loaded) {
            t.node_id = node;
            t.session_id.reset();  // no session of an earlier process lives on
            if (auto it = last_attempt.find(t.id); it != last_attempt.end() && t.status == wire::TaskStatus::Pending &&
                                                   t.schedule.kind() == wire::TaskScheduleKind::OneShot)
                retry_attempts_[t.id] = it->second;
            tasks_[t.id] = t;
        }
    }
    if (!loaded.empty()) log::info(log_target::tasks, "restored tasks from database", {{"count", loaded.size()}});
}

// For saves whose failure must not undo what the table already holds: std exceptions are logged
// and not passed on. `failure` is read after the suspension, so it must point to text that lives
// that long, such as a literal.
asio::awaitable<void> Scheduler::save_task_logged(wire::Task task, const char* failure) {
    auto db = deps_.database;
    if (!db) co_return;
    try {
        auto save = [db, task] { db_save_task(*db, task); };
        co_await run_blocking(std::move(save));
    } catch (const std::exception& e) {
        log::warn(log_target::tasks, std::string(failure) + e.what(), {{"task_id", task.id.to_string()}});
    }
}

// --- create, update, delete, cancel ---

asio::awaitable<wire::Task> Scheduler::create_task(wire::client_message::CreateTask req) {
    // Every check comes before the first write, so a refused request leaves nothing in the store
    // or the table.
    require_path_without_nul(req.working_dir);
    validate_schedule(req.schedule);
    validate_duration("retry_delay_seconds", req.retry_delay_seconds);
    if (req.timeout_seconds) validate_duration("timeout_seconds", *req.timeout_seconds);
    const SystemTime now = now_utc();
    wire::Task task;
    task.id = Uuid::new_v4();
    task.project_id = req.project_id;
    task.node_id = local_node_id();
    task.name = std::move(req.name);
    task.executor = std::move(req.executor);
    task.working_dir = std::move(req.working_dir);
    task.schedule = std::move(req.schedule);
    task.status = wire::TaskStatus::Pending;
    task.created_at = now;
    task.next_run_at = compute_next_run_at(task.schedule, now, now);
    // What is due now starts now; a later time is the tick's that will start it.
    if (task.next_run_at && *task.next_run_at > now) task.next_run_at = on_tick(task.next_run_at);
    task.env = std::move(req.env);
    task.timeout_seconds = req.timeout_seconds;
    task.max_retries = req.max_retries;
    task.retry_delay_seconds = req.retry_delay_seconds;
    task.notify_on_success = req.notify_on_success;
    task.notify_on_failure = req.notify_on_failure;
    log::info(log_target::tasks, "task created",
              {{"task_id", task.id.to_string()},
               {"name", name_or_unnamed(task)},
               {"schedule", wire::to_debug_text(task.schedule)}});
    // The store comes first: if the save throws, the task never enters the table and no client
    // hears of it.
    if (auto db = deps_.database) {
        auto save = [db, task] { db_save_task(*db, task); };
        co_await run_blocking(std::move(save));
    }
    {
        std::lock_guard lock(mutex_);
        tasks_[task.id] = task;
    }
    publish(task);
    // Compares with the `now` taken at the start, not the current time. A task whose time came
    // while the save ran is left to the tick, in line with the rounding above.
    if (task.next_run_at && *task.next_run_at <= now) {
        std::exception_ptr failed;
        try {
            co_await run_task(task.id);
        } catch (...) {
            failed = std::current_exception();
        }
        // A failed start does not fail the creation, as the task is already stored and published.
        // The error is logged and the caller still gets the task.
        if (failed) {
            try {
                std::rethrow_exception(failed);
            } catch (const std::exception& e) {
                log::warn(log_target::tasks, "failed to start task immediately",
                          {{"task_id", task.id.to_string()}, {"error", e.what()}});
            }
        }
        // The run may have changed the entry, so it is read again; the local copy stands in if the
        // task was deleted meanwhile.
        co_return get_task(task.id).value_or(task);
    }
    co_return task;
}

// Applies an edit to the store and then to the table. `edit` runs twice, first on a copy that is
// saved and then on the live entry, so that changes a run made during the save survive. It must
// therefore give the same result both times and touch just the fields it means to change. Returns
// nullopt for a task that is unknown or was deleted during the save, and throws if a move holds
// it.
asio::awaitable<std::optional<wire::Task>> Scheduler::mutate_task(Uuid task_id, std::function<void(wire::Task&)> edit) {
    refuse_while_moving(task_id);
    std::optional<wire::Task> edited = get_task(task_id);
    if (!edited) co_return std::nullopt;
    edit(*edited);
    auto db = deps_.database;
    if (db) {
        auto save = [db, t = *edited] { db_save_task(*db, t); };
        co_await run_blocking(std::move(save));
    }
    std::optional<wire::Task> current;
    // The first check is out of date after the save, so the fence is checked again together with
    // the change. The edit runs under both the claims' lock and mutex_ and must not call methods
    // that take either.
    const auto held = unless_moving(task_id, [&] {
        std::lock_guard lock(mutex_);
        if (auto it = tasks_.find(task_id); it != tasks_.end()) {
            edit(it->second);
            current = it->second;
        }
    });
    // The save has already written the edit to the row although the table never took it, so the
    // row is put right before the error goes out.
    if (held) {
        co_await undo_overtaken_write(task_id);
        throw moving_error(task_id, *held);
    }
    if (!current) {
        // Deleted while the save ran: the save must not bring the row back.
        if (db) {
            try {
                auto drop = [db, task_id] { db_delete_task(*db, task_id); };
                co_await run_blocking(std::move(drop));
            } catch (const std::exception& e) {
                log::warn(log_target::tasks, "failed to delete task saved during its deletion",
                          {{"task_id", task_id.to_string()}, {"error", e.what()}});
            }
        }
        co_return std::nullopt;
    }
    // A run started or ended while the save ran: store what the table holds now.
    if (db && !same_task(*current, *edited)) co_await save_task_logged(*current, "failed to persist task: ");
    publish(*current);
    co_return current;
}

// Makes the stored row match the table again: the unedited task is written back, or the row is
// deleted when the table has no such task. Failures are logged, so that mutate_task can still
// report the move as the cause.
asio::awaitable<void> Scheduler::undo_overtaken_write(Uuid task_id) {
    auto db = deps_.database;
    if (!db) co_return;
    auto kept = get_task(task_id);
    try {
        auto restore = [db, task_id, kept] {
            if (kept)
                db_save_task(*db, *kept);
            else
                db_delete_task(*db, task_id);
        };
        co_await run_blocking(std::move(restore));
    } catch (const std::exception& e) {
        log::warn(log_target::tasks, "failed to restore a task a move took during an edit",
                  {{"task_id", task_id.to_string()}, {"error", e.what()}});
    }
}

asio::awaitable<wire::Task> Scheduler::update_task(wire::client_message::UpdateTask req) {
    if (req.working_dir) require_path_without_nul(*req.working_dir);
    if (req.schedule) validate_schedule(*req.schedule);
    if (req.retry_delay_seconds) validate_duration("retry_delay_seconds", *req.retry_delay_seconds);
    if (req.timeout_seconds && *req.timeout_seconds) validate_duration("timeout_seconds", **req.timeout_seconds);
    const SystemTime now = now_utc();
    // Copied out before req is moved into the edit below.
    const Uuid id = req.task_id;
    // Computed once, outside the edit, because mutate_task runs the edit twice and the row and the
    // table must get the same time.
    const auto next_run = req.schedule ? on_tick(compute_next_run_at(*req.schedule, now, now)) : std::nullopt;
    auto edit = [req = std::move(req), next_run](wire::Task& t) {
        if (req.name) t.name = *req.name;
        if (req.executor) t.executor = *req.executor;
        if (req.working_dir) t.working_dir = *req.working_dir;
        if (req.project_id && *req.project_id) t.project_id = *req.project_id;
        if (req.schedule) t.schedule = *req.schedule;
        if (req.env) t.env = *req.env;
        if (req.timeout_seconds && *req.timeout_seconds) t.timeout_seconds = *req.timeout_seconds;
        if (req.max_retries) t.max_retries = *req.max_retries;
        if (req.retry_delay_seconds) t.retry_delay_seconds = *req.retry_delay_seconds;
        if (req.notify_on_success) t.notify_on_success = *req.notify_on_success;
        if (req.notify_on_failure) t.notify_on_failure = *req.notify_on_failure;
        if (req.schedule) t.next_run_at = next_run;
    };
    auto updated = co_await mutate_task(id, std::move(edit));
    // Also reached when the task existed at first but was deleted while the edit was being saved.
    if (!updated) throw Error("task " + id.to_string() + " not found");
    log::info(log_target::tasks, "task updated", {{"task_id", id.to_string()}});
    co_return *updated;
}

asio::awaitable<void> Scheduler::delete_task(Uuid task_id) {
    // An early refusal only; the check that counts is made below, in one step with the removal
    // from the table.
    refuse_while_moving(task_id);
    if (test_hooks::delete_task_waits_for_move())
        co_await hold_for_test("deleting a task waits for a move of the task", task_id,
                               [&] { return held_by_move(task_id).has_value(); });
    // Off the table before the store's delete takes its runs with it: a move that fences the
    // task later finds no task, and one that fenced it first refuses the delete before it writes.
    std::optional<wire::Task> removed;
    // The entry is moved out rather than dropped, so that it can be put back if the store's delete
    // fails.
    const auto held = unless_moving(task_id, [&] {
        std::lock_guard lock(mutex_);
        if (auto it = tasks_.find(task_id); it != tasks_.end()) {
            removed = std::move(it->second);
            tasks_.erase(it);
        }
    });
    if (held) throw moving_error(task_id, *held);
    if (auto db = deps_.database) {
        std::exception_ptr failed;
        try {
            auto drop = [db, task_id] { db_delete_task(*db, task_id); };
            co_await run_blocking(std::move(drop));
        } catch (...) {
            failed = std::current_exception();
        }
        if (failed) {
            // Puts the task back so that the table again agrees with the store, which still has
            // it. emplace leaves alone an entry that appeared under the same id meanwhile. The
            // error then goes to the caller and no delete is announced.
            if (removed) {
                std::lock_guard lock(mutex_);
                tasks_.emplace(task_id, std::move(*removed));
            }
            std::rethrow_exception(failed);
        }
    }
    log::info(log_target::tasks, "task deleted", {{"task_id", task_id.to_string()}});
    deps_.task_delete.send(task_id);
}

asio::awaitable<std::optional<wire::Task>> Scheduler::cancel_task(Uuid task_id) {
    auto edit = [](wire::Task& t) { t.status = wire::TaskStatus::Cancelled; };
    // The status is set in the table and saved before the session is killed, so the kill does not
    // come while the task still looks active.
    auto cancelled = co_await mutate_task(task_id, edit);
    if (!cancelled) {
        log::warn(log_target::tasks, "cancel requested for unknown task", {{"task_id", task_id.to_string()}});
        co_return std::nullopt;
    }
    log::info(log_target::tasks, "task cancelled", {{"task_id", task_id.to_string()}});
    // This session id comes from the live entry, not from the copy read before the save, so a
    // session started during the save is killed too.
    if (cancelled->session_id && deps_.sessions) co_await deps_.sessions.control->kill(*cancelled->session_id);
    // Read again because the end of the session may have changed the task, or the task may be
    // gone.
    co_return get_task(task_id);
}

// Turns a failed read into an empty list, which the caller cannot tell from a task without runs.
// Where that difference matters, load_task_runs passes the error on.
asio::awaitable<std::vector<wire::TaskRun>> Scheduler::list_task_runs(Uuid task_id) {
    try {
        co_return co_await load_task_runs(task_id);
    } catch (const std::exception&) {
    }
    co_return std::vector<wire::TaskRun>{};
}

asio::awaitable<std::vector<wire::TaskRun>> Scheduler::load_task_runs(Uuid task_id) {
    auto db = deps_.database;
    if (!db) co_return std::vector<wire::TaskRun>{};
    // runs_mutex_ makes a read wait for a clear in progress. Capturing self keeps the scheduler,
    // and with it the mutex, alive until the function has run.
    auto load = [self = shared_from_this(), db, task_id] {
        std::lock_guard lock(self->runs_mutex_);
        return db_load_task_runs(*db, task_id);
    };
    co_return co_await run_blocking(std::move(load));
}

asio::awaitable<void> Scheduler::clear_task_runs(Uuid task_id) {
    // The runs travel with a moving task: cleared here, they would come back on its new node.
    refuse_while_moving(task_id);
    auto db = deps_.database;
    if (!db) co_return;
    // A move takes the task, then reads its runs: a clear that found the task free ends before
    // that read, so the move carries what is left of them.
    auto clear = [self = shared_from_this(), db, task_id] {
        std::lock_guard lock(self->runs_mutex_);
        // Checked again under runs_mutex_, as a move may have come since the first check. A fence
        // set before this line stops the clear; one set after it finds the mutex taken, so the
        // move's read of the runs waits until the clear is done.
        self->refuse_while_moving(task_id);
        if (test_hooks::clear_runs_waits_for_move()) wait_for_move(*self, task_id);
        db_clear_task_runs(*db, task_id);
    };
    co_await run_blocking(std::move(clear));
}

// --- execution claims ---

std::optional<Scheduler::ExecutionClaim> Scheduler::task_execution_claim(const Uuid& task_id) {
    std::lock_guard lock(*claims_mutex_);
    // A task has at most one entry, either the claim of a starting run or the fence of a move.
    // Either kind refuses a new claim.
    if (claims_->contains(task_id)) return std::nullopt;
    // The fresh token tells this claim from a later one on the same task, so that its destructor
    // cannot release the other.
    const Uuid token = Uuid::new_v4();
    (*claims_)[task_id] = ClaimEntry{false, token};
    return ExecutionClaim(claims_mutex_, claims_, task_id, token);
}

// Holds a task for one move until release_move_fence is called with the same operation id. Calling
// it again for the same operation changes nothing, so a move step can be repeated. It throws if a
// run is being started or another move holds the task.
void Scheduler::fence_task_for_move(const Uuid& task_id, const Uuid& operation_id) {
    std::lock_guard lock(*claims_mutex_);
    auto it = claims_->find(task_id);
    if (it == claims_->end()) {
        (*claims_)[task_id] = ClaimEntry{true, operation_id};
        // Counts new fences only; a repeated call by the same operation does not get here.
        ++move_fences_taken_;
        return;
    }
    if (!it->second.move_fence) throw Error("task " + task_id.to_string() + " is starting a run and cannot be moved");
    if (it->second.token != operation_id) throw Error(unfinished_move(task_id, it->second.token));
}

// A fence without a copy here (a committed source) holds nothing of the user's.
std::optional<Uuid> Scheduler::held_by_move(const Uuid& task_id) const {
    std::lock_guard lock(*claims_mutex_);
    auto it = claims_->find(task_id);
    if (it == claims_->end() || !it->second.move_fence) return std::nullopt;
    // The order is the claims' lock first, then mutex_, as in the changes passed to unless_moving.
    // Taking them the other way round could deadlock, so callers must not hold mutex_ here.
    std::lock_guard table(mutex_);
    if (!tasks_.contains(task_id)) return std::nullopt;
    return it->second.token;
}

// Tells just how things stand at this moment: a fence can follow as soon as it returns. Writers
// that suspend afterwards need unless_moving for the change itself.
void Scheduler::refuse_while_moving(const Uuid& task_id) const {
    if (auto op = held_by_move(task_id)) throw moving_error(task_id, *op);
}

// A move fences the task before it reads it, so a change made under the claims' lock either
// lands before the move reads the task or sees the fence.
std::optional<Uuid> Scheduler::unless_moving(const Uuid& task_id, const std::function<void()>& change) {
    std::lock_guard lock(*claims_mutex_);
    // Returns the holding operation without running the change. Unlike held_by_move, this does not
    // look at the table, so a fence also blocks when the task has no copy here.
    if (auto it = claims_->find(task_id); it != claims_->end() && it->second.move_fence) return it->second.token;
    // Runs with the claims' lock held, so it must be short and must not call held_by_move,
    // refuse_while_moving or anything else that takes that lock.
    change();
    return std::nullopt;
}

void Scheduler::release_move_fence(const Uuid& task_id, const Uuid& operation_id) {
    std::lock_guard lock(*claims_mutex_);
    auto it = claims_->find(task_id);
    // Does nothing for a run's claim, another operation's fence or a fence already released, so it
    // can be repeated.
    if (it != claims_->end() && it->second.move_fence && it->second.token == operation_id) claims_->erase(it);
}

// Lets the steps of one move operation run one at a time, through a semaphore with a single permit
// for each operation id. Steps of different operations do not wait for each other.
asio::awaitable<AsyncSemaphore::Permit> Scheduler::take_move_turn(Uuid operation_id) {
    std::shared_ptr<AsyncSemaphore> turn;
    {
        std::lock_guard lock(move_turns_mutex_);
        // The map holds weak pointers and does not keep a semaphore alive. Sweeping out the
        // expired ones on each call stops it from growing with every past operation.
        std::erase_if(move_turns_, [](const auto& entry) { return entry.second.expired(); });
        auto& slot = move_turns_[operation_id];
        turn = slot.lock();
        if (!turn) slot = turn = std::make_shared<AsyncSemaphore>(1);
    }
    // Serves the log alone: the count can change before acquire, which does the actual waiting.
    // The mutex is released by now, so it is not held across the co_await.
    if (turn->available() == 0)
        log::info(log_target::tasks_move, "task move step waits for the step of its operation that runs here",
                  {{"operation_id", operation_id.to_string()}});
    co_return co_await turn->acquire();
}

}  // namespace velk::tasks
