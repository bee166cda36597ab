#pragma once
// The task scheduler of one node: the task table, the run bookkeeping, the execution claims, the
// tick that starts due tasks, and the listener that finishes runs when their sessions end.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "daemon/core/async_semaphore.hpp"
#include "daemon/core/broadcast.hpp"
#include "daemon/core/channel_payloads.hpp"
#include "daemon/tasks/task_sessions.hpp"
#include "util/awaitable.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "wire/types.hpp"

namespace velk::db {
class Database;
}
namespace velk::wire::client_message {
struct CreateTask;
struct UpdateTask;
}  // namespace velk::wire::client_message

namespace velk::tasks {

class TickSeries;

// Due tasks start on the tick, once every period.
inline constexpr std::chrono::seconds kTickPeriod{100};
inline constexpr std::size_t kMaxTaskRunOutputBytes = 65536;

// What a run needs of a project: its directory and who its sessions run as.
struct ProjectForTask {
    std::string working_dir;
    std::optional<Uuid> node_id;                      // the node that owns the project
    std::map<std::string, std::string> run_as_users;  // node id or "*" → OS user
};
using ProjectLookup = std::function<std::optional<ProjectForTask>(const Uuid& project_id)>;

struct SchedulerDeps {
    TaskSessions sessions;
    std::shared_ptr<db::Database> database;  // null: tasks and runs live in memory only
    // Asked at each run: a reload or a client may change it while the scheduler runs.
    std::function<std::optional<std::string>()> default_session_user;  // null: none
    ProjectLookup lookup_project;                                      // null: tasks have no projects to consult
    BroadcastSender<TaskPtr> task_update;
    BroadcastSender<TaskRunPtr> task_run;
    BroadcastSender<Uuid> task_delete;
};

struct InFlightRun {
    Uuid task_id;
    Uuid run_id;
    std::uint32_t attempt = 1;
    SystemTime started_at;
};

class Scheduler : public std::enable_shared_from_this<Scheduler> {
public:
    static std::shared_ptr<Scheduler> create(boost::asio::any_io_executor executor, SchedulerDeps deps);
    ~Scheduler();

    // Only the first call has an effect.
    void set_local_node_id(std::optional<Uuid> id);
    std::optional<Uuid> local_node_id() const;

    // Marks the runs an earlier process left running as interrupted and loads the stored tasks
    // as they are, those that were running as pending. Call once before start().
    boost::asio::awaitable<void> restore_from_database();
    // Starts the tick and the completion listener; stop() ends both.
    void start();
    void stop();
    // After stop: waits, at most `limit`, for the scheduler's loops to end.
    boost::asio::awaitable<void> wait_stopped(std::chrono::steady_clock::duration limit);

    // --- requests ---
    boost::asio::awaitable<wire::Task> create_task(wire::client_message::CreateTask request);
    boost::asio::awaitable<wire::Task> update_task(wire::client_message::UpdateTask request);
    boost::asio::awaitable<void> delete_task(Uuid task_id);
    // The task as it stands after the cancel, or nothing for an unknown id.
    boost::asio::awaitable<std::optional<wire::Task>> cancel_task(Uuid task_id);
    std::optional<wire::Task> get_task(const Uuid& task_id) const;
    std::vector<wire::Task> list_tasks() const;
    // Empty when there is no database or the history cannot be read.
    boost::asio::awaitable<std::vector<wire::TaskRun>> list_task_runs(Uuid task_id);
    // The same, but a history that cannot be read throws: a move must not leave it behind.
    boost::asio::awaitable<std::vector<wire::TaskRun>> load_task_runs(Uuid task_id);
    boost::asio::awaitable<void> clear_task_runs(Uuid task_id);

    // Starts one run now. Success also when nothing started (unknown task, a run in flight, a
    // start already under way); with `due_by` (the tick's time), only a task that is still
    // pending and due by then.
    boost::asio::awaitable<void> run_task(Uuid task_id, std::optional<SystemTime> due_by = std::nullopt);

    // --- the tick ---
    // One pass at `now`: starts every due task. Returns how many were due.
    boost::asio::awaitable<std::size_t> tick_once(SystemTime now);
    // The time a task due at `due` starts: the first tick at or after it.
    std::optional<SystemTime> on_tick(std::optional<SystemTime> due) const;
    // The ids of the tasks due at `now`.
    std::vector<Uuid> due_tasks(SystemTime now) const;

    // --- execution claims ---
    class ExecutionClaim;
    // Nothing when the task is starting or fenced by a move.
    std::optional<ExecutionClaim> task_execution_claim(const Uuid& task_id);
    // Throws when the task is starting a run or fenced by another operation.
    void fence_task_for_move(const Uuid& task_id, const Uuid& operation_id);
    void release_move_fence(const Uuid& task_id, const Uuid& operation_id);
    // Held by a step of a task move while it runs here: another step of the same operation (one
    // sent again after its link ended, a client's retry of the move) waits for it.
    boost::asio::awaitable<AsyncSemaphore::Permit> take_move_turn(Uuid operation_id);
    // The unfinished move that holds this node's copy of the task, if one does.
    std::optional<Uuid> held_by_move(const Uuid& task_id) const;
    // Throws the error a user's edit of a task that a move holds gets: the move would undo it.
    void refuse_while_moving(const Uuid& task_id) const;

    bool is_in_flight(const Uuid& session_id) const;
    // Whether a run of the task is in flight or its end not yet stored: a move would lose that end.
    bool has_unfinished_run(const Uuid& task_id) const;

    // --- what a task move needs of the table (the steps keep their own journal) ---
    std::shared_ptr<db::Database> database() const { return deps_.database; }
    std::optional<ProjectForTask> lookup_project(const Uuid& project_id) const;
    // Inserts or replaces the table's entry; nothing is saved or published.
    void put_task(wire::Task task);
    void remove_task_entry(const Uuid& task_id);
    void publish_task_update(const wire::Task& task) { publish(task); }
    void publish_task_delete(const Uuid& task_id);

private:
    struct ClaimEntry {
        bool move_fence = false;
        Uuid token;  // claim token or move operation id
    };
    struct RunStart;
    struct Loops;

    Scheduler(boost::asio::any_io_executor executor, SchedulerDeps deps);

    // The loops and watchers hold the scheduler only while they work on it, never while they
    // wait: the last owner's release (and with it the session manager's) stays with the daemon.
    static boost::asio::awaitable<void> tick_loop(std::weak_ptr<Scheduler> weak, std::shared_ptr<Loops> loops);
    // After a pass: every pending task is shown to run at the tick that will start it (one restored,
    // moved here, or passed over by the pass told so now).
    boost::asio::awaitable<void> keep_run_times_on_ticks();
    static boost::asio::awaitable<void> completion_loop(std::weak_ptr<Scheduler> weak, std::shared_ptr<Loops> loops);
    boost::asio::awaitable<void> finish_run(Uuid session_id, std::optional<std::int32_t> exit_code, bool lost);
    boost::asio::awaitable<void> reconcile_lost_completions();
    // Tests hold a step until `done` (a minute at most), logging `what` first.
    boost::asio::awaitable<void> hold_for_test(const char* what, Uuid task_id, std::function<bool()> done);
    static boost::asio::awaitable<void> watch_timeout(std::weak_ptr<Scheduler> weak, std::shared_ptr<Loops> loops,
                                                      Uuid task_id, Uuid session_id, std::uint64_t timeout_secs);
    boost::asio::awaitable<void> persist_task_run(wire::TaskRun run);
    // The steps of run_task: the task as it is to run now, if it is (the attempt this run is in
    // `start`); its project, when it names one that is found; the run stored as running and the
    // task as running it, with its next run scheduled; the run's session started (the run stored
    // as failed, and the error thrown, when it cannot start).
    std::optional<wire::Task> task_to_run(Uuid task_id, std::optional<SystemTime> due_by, RunStart& start);
    boost::asio::awaitable<std::optional<ProjectForTask>> project_of(wire::Task task);
    boost::asio::awaitable<void> mark_running(RunStart start);
    boost::asio::awaitable<void> start_run_session(wire::Task task, RunStart start, std::string working_dir,
                                                   std::optional<std::string> run_as_user);
    boost::asio::awaitable<void> spawn_failed(RunStart start, std::string error);
    boost::asio::awaitable<void> save_task_logged(wire::Task task, const char* failure);
    void record_notification(const wire::Task& task, bool failed, std::optional<std::int32_t> exit_code);
    std::optional<std::string> run_as_user_for(const wire::Task& task,
                                               const std::optional<ProjectForTask>& project) const;
    void publish(const wire::Task& task);
    // Saves `edited` (the task after `edit`), then applies `edit` to the table's entry. A failed
    // save leaves the table as it was and throws; so does a move that took the task meanwhile.
    boost::asio::awaitable<std::optional<wire::Task>> mutate_task(Uuid task_id, std::function<void(wire::Task&)> edit);
    // Runs `change` on the table unless a move holds the task; the held move otherwise.
    std::optional<Uuid> unless_moving(const Uuid& task_id, const std::function<void()>& change);
    // A user's write that a move overtook while it was saved: the store gets the table's copy
    // back (or loses the row the table no longer has), and the user the move's error.
    boost::asio::awaitable<void> undo_overtaken_write(Uuid task_id);

    boost::asio::any_io_executor executor_;
    SchedulerDeps deps_;

    mutable std::mutex mutex_;  // guards the maps below; never held across a wait
    std::unordered_map<Uuid, wire::Task> tasks_;
    std::unordered_map<Uuid, InFlightRun> in_flight_;
    std::multiset<Uuid> finishing_;  // tasks whose ended runs are still being stored
    std::set<Uuid> timed_out_;
    std::unordered_map<Uuid, std::uint32_t> retry_attempts_;
    std::optional<std::optional<Uuid>> local_node_id_;

    // Taken before mutex_ where both are held.
    std::shared_ptr<std::mutex> claims_mutex_ = std::make_shared<std::mutex>();
    std::shared_ptr<std::unordered_map<Uuid, ClaimEntry>> claims_ =
        std::make_shared<std::unordered_map<Uuid, ClaimEntry>>();
    std::atomic<std::uint64_t> move_fences_taken_{0};  // tests wait on it
    std::mutex move_turns_mutex_;
    std::map<Uuid, std::weak_ptr<AsyncSemaphore>> move_turns_;
    // Held by blocking jobs only, around a read of a task's runs and around a clear from its
    // check for a move to its write.
    std::mutex runs_mutex_;

    std::shared_ptr<Loops> loops_;
    std::shared_ptr<TickSeries> ticks_;
};

// Held while a run starts; releases the claim when dropped.
class Scheduler::ExecutionClaim {
public:
    ExecutionClaim(std::shared_ptr<std::mutex> mutex, std::shared_ptr<std::unordered_map<Uuid, ClaimEntry>> claims,
                   Uuid task_id, Uuid token)
        : mutex_(std::move(mutex)), claims_(std::move(claims)), task_id_(task_id), token_(token) {}
    ExecutionClaim(ExecutionClaim&& other) noexcept = default;
    ExecutionClaim& operator=(ExecutionClaim&&) = delete;
    ~ExecutionClaim();
    const Uuid& token() const { return token_; }

private:
    std::shared_ptr<std::mutex> mutex_;
    std::shared_ptr<std::unordered_map<Uuid, ClaimEntry>> claims_;
    Uuid task_id_;
    Uuid token_;
};

}  // namespace velk::tasks
