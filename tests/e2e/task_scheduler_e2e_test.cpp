// A real velkd on loopback, driven over /ws: tasks that run once, on an interval and by cron as
// `sh -c` sessions, with retries, time-outs, notifications, output capture and restarts.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <set>

#include "daemon/db/database.hpp"
#include "daemon/db/notifications.hpp"
#include "support/daemon_fixture.hpp"
#include "support/held_process.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using namespace std::chrono_literals;

// The pids whose command line contains `needle`, of the processes working in `cwd` (those of
// this test: another run of it may be working beside it).
std::vector<pid_t> processes_with(const std::string& needle, const std::filesystem::path& cwd) {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stoi(name));
        if (process_is(pid, needle, cwd)) out.push_back(pid);
    }
    return out;
}

class Tasks {
public:
    explicit Tasks(int port) : client_(port, kTestToken, "tasks") {}

    void send(const wire::ClientMessage& m) { client_.send(m); }

    // The next server message of type T for which `pred` holds; those before it are taken and
    // dropped, so a later wait sees only what came after. Every message on the way is decoded
    // strictly: one the codec cannot read fails the test.
    template <typename T>
    std::optional<T> next(const std::function<bool(const T&)>& pred = nullptr,
                          std::chrono::milliseconds deadline = 60s) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            auto m = client_.read(std::max(left, 0ms));
            if (!m) return std::nullopt;
            if (const T* v = m->template get_if<T>(); v && (!pred || pred(*v))) return *v;
        }
    }

    // The finished run (any status but running) of `task_id` with `attempt`.
    std::optional<wire::TaskRun> finished_run(const Uuid& task_id, std::uint32_t attempt = 1,
                                              std::chrono::milliseconds deadline = 60s) {
        auto r = next<sm::TaskRunUpdated>(
            [&](const sm::TaskRunUpdated& u) {
                return u.run.task_id == task_id && u.run.attempt == attempt &&
                       u.run.status != wire::TaskRunStatus::Running;
            },
            deadline);
        if (!r) return std::nullopt;
        return r->run;
    }

    wire::Task create(const cm::CreateTask& task) {
        send(task);
        auto created = next<sm::TaskCreated>();
        EXPECT_TRUE(created) << "no task_created";
        return created ? created->task : wire::Task{};
    }

    std::vector<wire::TaskRun> runs(const Uuid& id) {
        send(cm::ListTaskRuns{id, std::nullopt});
        auto list = next<sm::TaskRunList>([&](const sm::TaskRunList& l) { return l.task_id == id; });
        EXPECT_TRUE(list);
        return list ? list->runs : std::vector<wire::TaskRun>{};
    }

    // The task once it has `status`. Asked for rather than awaited as an event: runs and tasks are
    // pushed on channels of their own, so a task's change may arrive before the run that caused it.
    std::optional<wire::Task> once_status(const Uuid& id, wire::TaskStatus status) {
        std::optional<wire::Task> t;
        if (!wait_until([&] {
                t = get(id);
                return t && t->status == status;
            }))
            return std::nullopt;
        return t;
    }

    std::optional<wire::Task> get(const Uuid& id) {
        send(cm::GetTask{id, std::nullopt});
        auto list = next<sm::TaskList>();
        if (!list || list->tasks.empty()) return std::nullopt;
        return list->tasks.front();
    }

private:
    TypedClient client_;
};

wire::TaskSchedule once() { return wire::task_schedule::OneShot{}; }
wire::TaskSchedule every(std::uint64_t seconds) { return wire::task_schedule::Interval{seconds}; }
wire::TaskSchedule cron(const std::string& expression) { return wire::task_schedule::Cron{expression}; }

// A task that runs `command` in `working_dir` by `schedule`.
cm::CreateTask task_of(std::optional<std::string> name, const std::string& command,
                       const std::filesystem::path& working_dir, wire::TaskSchedule schedule) {
    cm::CreateTask m;
    m.name = std::move(name);
    m.executor = wire::task_executor::Shell{command};
    m.working_dir = working_dir.string();
    m.schedule = std::move(schedule);
    return m;
}
cm::UpdateTask update_of(const Uuid& id) {
    cm::UpdateTask m;
    m.task_id = id;
    return m;
}

class TaskSchedulerE2e : public SuiteDaemonTest {
protected:
    static void SetUpTestSuite() {
        VelkdProcess::Options options;
        options.extra_config = "token = \"" + kTestToken + "\"\n";
        // Due tasks start on the tick only: one of half a second lets schedules of seconds run
        // here as the 100 s tick runs them over hours.
        options.binary = VELKD_TESTING_BINARY;
        options.env["VELKD_TEST_SCHEDULER_TICK_MS"] = "500";
        start_suite_daemon(options);
    }
    static std::filesystem::path workdir() { return dir_->path(); }

    static std::vector<db::NotificationRow> notifications() {
        std::filesystem::path file;
        for (const auto& e : std::filesystem::recursive_directory_iterator(daemon_->dir()))
            if (e.path().filename() == "data.sqlite3") file = e.path();
        auto db = db::Database::open(file);
        return db::db_load_notifications_since(*db, 0);
    }
};

TEST_F(TaskSchedulerE2e, OnceTaskRunsAtCreationAndKeepsItsOutput) {
    Tasks c(daemon_->port());
    auto once_task = task_of("once", "printf 'hello-%s\\n' $((6*7)); pwd", workdir(), once());
    once_task.notify_on_success = true;
    auto task = c.create(once_task);
    // Started before the reply; so short a run may even have ended by then.
    EXPECT_NE(task.status, wire::TaskStatus::Pending);
    EXPECT_TRUE(task.last_run_at);
    EXPECT_EQ(task.next_run_at, task.created_at);

    auto run = c.finished_run(task.id);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, wire::TaskRunStatus::Completed);
    EXPECT_EQ(run->exit_code, 0);
    ASSERT_TRUE(run->output);
    EXPECT_NE(run->output->find("hello-42"), std::string::npos) << *run->output;
    EXPECT_NE(run->output->find(dir_->path().string()), std::string::npos) << *run->output;
    auto done = c.once_status(task.id, wire::TaskStatus::Completed);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->last_exit_code, 0);
    EXPECT_FALSE(done->session_id);

    // The finished run is pushed before it is stored.
    std::vector<wire::TaskRun> history;
    ASSERT_TRUE(wait_until([&] {
        history = c.runs(task.id);
        return history.size() == 1 && history[0].status != wire::TaskRunStatus::Running;
    }));
    EXPECT_EQ(history[0].id, run->id);
    EXPECT_EQ(history[0].output, run->output);
    EXPECT_TRUE(wait_until([] {
        for (const auto& n : notifications())
            if (n.kind == "task_success" && n.body == "once succeeded (exit 0)" && n.title == "Task succeeded")
                return true;
        return false;
    }));

    // More than 64 KiB of output keeps its head and tail around the cut.
    auto big =
        c.create(task_of("big", "head -c 100000 /dev/zero | tr '\\0' a; echo; echo END-OF-OUTPUT", workdir(), once()));
    auto big_run = c.finished_run(big.id);
    ASSERT_TRUE(big_run && big_run->output);
    EXPECT_LE(big_run->output->size(), 65536u + 5u);
    EXPECT_NE(big_run->output->find("\n\u2026\n"), std::string::npos);
    EXPECT_NE(big_run->output->find("END-OF-OUTPUT"), std::string::npos)
        << big_run->output->substr(big_run->output->size() - std::min<std::size_t>(big_run->output->size(), 300));

    c.send(cm::ClearTaskRuns{task.id, std::nullopt});
    auto cleared = c.next<sm::TaskRunList>();
    ASSERT_TRUE(cleared);
    EXPECT_TRUE(cleared->runs.empty());
    EXPECT_TRUE(c.runs(task.id).empty());
}

TEST_F(TaskSchedulerE2e, IntervalTaskRepeatsUntilCancelled) {
    Tasks c(daemon_->port());
    auto task = c.create(task_of("every-2s", "echo tick", workdir(), every(2)));
    EXPECT_EQ(task.status, wire::TaskStatus::Pending);
    ASSERT_TRUE(task.next_run_at);
    // The first tick (every half second here) at or after the interval.
    EXPECT_GE(*task.next_run_at - task.created_at, 2s);
    EXPECT_LE(*task.next_run_at - task.created_at, 2500ms);

    std::vector<wire::TaskRun> seen;
    for (int i = 0; i < 3; ++i) {
        auto run = c.finished_run(task.id, 1, 30s);
        ASSERT_TRUE(run) << "run " << i;
        EXPECT_EQ(run->status, wire::TaskRunStatus::Completed);
        seen.push_back(*run);
    }
    EXPECT_GE(seen[1].started_at - seen[0].started_at, 1900ms);
    EXPECT_GE(seen[2].started_at - seen[1].started_at, 1900ms);

    c.send(cm::CancelTask{task.id, std::nullopt});
    auto cancelled = c.next<sm::TaskUpdated>(
        [&](const sm::TaskUpdated& u) { return u.task.id == task.id && u.task.status == wire::TaskStatus::Cancelled; });
    ASSERT_TRUE(cancelled);
    // No run starts after the cancel, across more than two intervals.
    auto late = c.next<sm::TaskRunUpdated>(
        [&](const sm::TaskRunUpdated& u) {
            return u.run.task_id == task.id && u.run.status == wire::TaskRunStatus::Running;
        },
        5s);
    EXPECT_FALSE(late) << "a run started after the cancel";
    EXPECT_EQ(c.get(task.id)->status, wire::TaskStatus::Cancelled);

    // A triggered cancelled task runs once more and comes back under its schedule.
    c.send(cm::TriggerTask{task.id, std::nullopt});
    ASSERT_TRUE(c.finished_run(task.id));
    c.send(cm::DeleteTask{task.id, std::nullopt});
    ASSERT_TRUE(c.next<sm::TaskDeleted>([&](const sm::TaskDeleted& d) { return d.task_id == task.id; }));
    EXPECT_FALSE(c.get(task.id));
}

TEST_F(TaskSchedulerE2e, CronTaskWithASecondsFieldFiresAtItsSecond) {
    Tasks c(daemon_->port());
    const auto now = std::chrono::floor<std::chrono::seconds>(now_utc());
    const auto second = (std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 3) % 60;
    auto task = c.create(task_of("cron", "echo cron", workdir(), cron(std::to_string(second) + " * * * * *")));
    ASSERT_TRUE(task.next_run_at);
    // The first tick (every half second here) at or after the expression's second.
    const auto at = *task.next_run_at;
    const auto matched = std::chrono::floor<std::chrono::seconds>(at);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(matched.time_since_epoch()).count() % 60, second);
    EXPECT_LT(at - matched, 500ms);
    auto run = c.finished_run(task.id, 1, 30s);
    ASSERT_TRUE(run);
    EXPECT_GE(run->started_at, at - 50ms);
    EXPECT_LT(run->started_at, at + 2s);
    auto pending = c.get(task.id);
    ASSERT_TRUE(pending);
    EXPECT_GE(*pending->next_run_at, matched + 60s);
    EXPECT_LT(*pending->next_run_at, matched + 60s + 500ms);
}

TEST_F(TaskSchedulerE2e, RefusesSchedulesThatCannotRunAsMeant) {
    Tasks c(daemon_->port());
    const std::pair<wire::TaskSchedule, std::string> cases[] = {
        {cron("*/5 * * * *"),
         "invalid cron expression \"*/5 * * * *\": expected 6 or 7 fields (seconds minutes hours day-of-month month "
         "day-of-week [year]), found 5"},
        {cron("0 0 0 1 1 * 2020"), "invalid cron expression \"0 0 0 1 1 * 2020\": it has no later occurrence"},
        {every(18446744073709551615u), "interval of 18446744073709551615 seconds is too large (at most 3162240000)"},
    };
    for (const auto& [schedule, message] : cases) {
        c.send(task_of(std::nullopt, "true", workdir(), schedule));
        auto error = c.next<sm::Error>();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message, message);
    }
    // Nothing half-made stays behind, and an update is refused the same way.
    auto task = c.create(task_of(std::nullopt, "true", workdir(), cron("0 0 0 1 1 * 2099")));
    auto five_fields = update_of(task.id);
    five_fields.schedule = cron("* * * * *");
    c.send(five_fields);
    auto error = c.next<sm::Error>();
    ASSERT_TRUE(error);
    EXPECT_NE(error->message.find("invalid cron expression"), std::string::npos);
    EXPECT_EQ(c.get(task.id)->schedule.get_if<wire::task_schedule::Cron>()->expression, "0 0 0 1 1 * 2099");
    auto too_large = update_of(task.id);
    too_large.schedule = every(18446744073709551615u);
    c.send(too_large);
    error = c.next<sm::Error>();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->message, "interval of 18446744073709551615 seconds is too large (at most 3162240000)");
    EXPECT_TRUE(c.get(task.id)->schedule.get_if<wire::task_schedule::Cron>());
    auto unknown = update_of(Uuid::new_v4());
    unknown.name = "x";
    c.send(unknown);
    error = c.next<sm::Error>();
    ASSERT_TRUE(error);
    EXPECT_NE(error->message.find(" not found"), std::string::npos);
}

// An interval of 0 seconds is due at once: its first run starts at creation, and each tick after
// a run finds it due again.
TEST_F(TaskSchedulerE2e, AnIntervalOfNoSecondsRunsAtCreationAndThenAtEachTick) {
    Tasks c(daemon_->port());
    auto task = c.create(task_of("every tick", "true", workdir(), every(0)));
    EXPECT_EQ(task.schedule.get_if<wire::task_schedule::Interval>()->seconds, 0u);
    ASSERT_TRUE(task.last_run_at) << "the first run did not start at creation";
    auto first = c.finished_run(task.id);
    ASSERT_TRUE(first);
    EXPECT_GE(first->started_at, task.created_at);
    auto second = c.next<sm::TaskRunUpdated>([&](const sm::TaskRunUpdated& u) {
        return u.run.task_id == task.id && u.run.id != first->id && u.run.status != wire::TaskRunStatus::Running;
    });
    ASSERT_TRUE(second) << "no second run";
    EXPECT_GE(second->run.started_at, first->started_at);
    c.send(cm::DeleteTask{task.id, std::nullopt});
    ASSERT_TRUE(c.next<sm::TaskDeleted>([&](const sm::TaskDeleted& d) { return d.task_id == task.id; }));

    // An update to an interval of 0 is taken as well.
    auto yearly = c.create(task_of(std::nullopt, "true", workdir(), cron("@yearly")));
    auto to_zero = update_of(yearly.id);
    to_zero.schedule = every(0);
    c.send(to_zero);
    auto updated = c.next<sm::TaskUpdated>([&](const sm::TaskUpdated& u) {
        return u.task.id == yearly.id && u.task.schedule.get_if<wire::task_schedule::Interval>();
    });
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->task.schedule.get_if<wire::task_schedule::Interval>()->seconds, 0u);
}

// Requests that name nothing this daemon knows are answered all the same, and a task names the
// node that holds it though this daemon is in no cluster.
TEST_F(TaskSchedulerE2e, RequestsNamingNothingKnownAreAnsweredAndTasksNameThisNode) {
    Tasks c(daemon_->port());
    const Uuid unknown_id = Uuid::new_v4();
    const std::string unknown = unknown_id.to_string();
    for (const wire::ClientMessage& request : {wire::ClientMessage(cm::CancelTask{unknown_id, std::nullopt}),
                                               wire::ClientMessage(cm::TriggerTask{unknown_id, std::nullopt})}) {
        c.send(request);
        auto error = c.next<sm::Error>();
        ASSERT_TRUE(error) << wire::serialize_client_message(request);
        EXPECT_EQ(error->message, "task " + unknown + " not found") << wire::serialize_client_message(request);
    }
    c.send(cm::RunNodeCommand{unknown, "greet"});
    auto refused = c.next<sm::NodeCommandError>();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message, "failed to reach peer node: not in a cluster - cannot target another node");

    const std::string config = read_file(daemon_->config_path());
    std::smatch node;
    ASSERT_TRUE(std::regex_search(config, node, std::regex("node_id = \"([0-9a-f-]{36})\""))) << config;
    auto task = c.create(task_of(std::nullopt, "true", workdir(), cron("@yearly")));
    ASSERT_TRUE(task.node_id);
    EXPECT_EQ(task.node_id->to_string(), node[1].str());
    c.send(wire::ClientMessage(wire::ClientMessage::Kind::ListTasks));
    auto list = c.next<sm::TaskList>();
    ASSERT_TRUE(list);
    auto listed =
        std::find_if(list->tasks.begin(), list->tasks.end(), [&](const wire::Task& t) { return t.id == task.id; });
    ASSERT_NE(listed, list->tasks.end());
    EXPECT_EQ(listed->node_id, task.node_id);
}

TEST_F(TaskSchedulerE2e, FailingTaskIsRetriedWithItsDelayAndNotifiesOnce) {
    Tasks c(daemon_->port());
    auto flaky = task_of("flaky", "echo failing; exit 2", workdir(), once());
    flaky.max_retries = 2;
    flaky.retry_delay_seconds = 1;
    flaky.notify_on_failure = true;
    auto task = c.create(flaky);
    std::vector<wire::TaskRun> runs;
    for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
        auto run = c.finished_run(task.id, attempt);
        ASSERT_TRUE(run) << "attempt " << attempt;
        EXPECT_EQ(run->status, wire::TaskRunStatus::Failed);
        EXPECT_EQ(run->exit_code, 2);
        runs.push_back(*run);
    }
    EXPECT_GE(runs[1].started_at - *runs[0].finished_at, 900ms);
    EXPECT_GE(runs[2].started_at - *runs[1].finished_at, 900ms);
    auto failed = c.once_status(task.id, wire::TaskStatus::Failed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->last_exit_code, 2);
    EXPECT_TRUE(wait_until([] {
        for (const auto& n : notifications())
            if (n.kind == "task_failure") return true;
        return false;
    }));
    std::size_t failures = 0;
    for (const auto& n : notifications()) {
        if (n.kind != "task_failure" || n.body.rfind("flaky", 0) != 0) continue;
        ++failures;
        EXPECT_EQ(n.title, "Task failed");
        EXPECT_EQ(n.body, "flaky failed (exit 2)");
    }
    EXPECT_EQ(failures, 1u);
    EXPECT_EQ(c.runs(task.id).size(), 3u);
}

TEST_F(TaskSchedulerE2e, RunOverItsTimeoutIsKilledWithItsProcessTree) {
    const auto here = dir_->path();
    // The shell names its background child itself: a search of /proc for it could miss the second
    // it lives before the time-out when the host runs thousands of processes.
    const auto started = here / "slow-tree";
    std::filesystem::remove(started);
    Tasks c(daemon_->port());
    auto slow =
        task_of("slow", "sleep 3011 & echo $! > " + started.string() + "; sleep 3012; echo never", workdir(), once());
    slow.timeout_seconds = 1;
    auto task = c.create(slow);
    std::string pid;
    ASSERT_TRUE(wait_until([&] {
        pid = std::filesystem::exists(started) ? read_file(started) : "";
        return !pid.empty() && pid.back() == '\n';
    }));
    HeldProcess background(std::stoi(pid), "sleep 3011", here);
    auto run = c.finished_run(task.id);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, wire::TaskRunStatus::TimedOut);
    EXPECT_EQ(run->exit_code, 137);
    EXPECT_TRUE(background.wait_exit(30s));
    EXPECT_TRUE(wait_until(
        [&] { return processes_with("sleep 3011", here).empty() && processes_with("sleep 3012", here).empty(); }));
    auto failed = c.once_status(task.id, wire::TaskStatus::Failed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->last_exit_code, 137);
}

// Daemons of their own: restarted, or on a tick of their own.
class TaskSchedulerRestartE2e : public DaemonTest {};
using TaskSchedulerTickE2e = TaskSchedulerRestartE2e;

TEST_F(TaskSchedulerRestartE2e, RestartKeepsTasksAndHistoryAndClosesInterruptedRuns) {
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\n";
    start_daemon(options);
    const auto wd = dir.path();
    wire::Task done, stuck, retried, later;
    {
        Tasks c(daemon->port());
        done = c.create(task_of("done", "echo kept", wd, once()));
        ASSERT_TRUE(c.finished_run(done.id));
        stuck = c.create(task_of("stuck", "sleep 3021", wd, once()));
        auto retried_task = task_of("retried", "sleep 3022", wd, once());
        retried_task.max_retries = 1;
        retried = c.create(retried_task);
        later = c.create(task_of("later", "true", wd, cron("@yearly")));
        ASSERT_TRUE(wait_until([&] {
            return !processes_with("sleep 3021", dir.path()).empty() &&
                   !processes_with("sleep 3022", dir.path()).empty();
        }));
    }
    daemon->signal(SIGKILL);
    ASSERT_TRUE(daemon->wait_exit());
    // The daemon's orphans are not this test's children: each is held while it is killed.
    for (auto pid : processes_with("sleep 302", dir.path())) HeldProcess(pid, "sleep 302", dir.path()).signal(SIGKILL);

    restart_daemon();
    Tasks c(daemon->port());
    for (const auto& t : {done, stuck, retried, later}) EXPECT_TRUE(c.get(t.id)) << t.name.value_or("");

    auto kept = c.runs(done.id);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].status, wire::TaskRunStatus::Completed);
    EXPECT_NE(kept[0].output.value_or("").find("kept"), std::string::npos);
    EXPECT_EQ(c.get(done.id)->status, wire::TaskStatus::Completed);

    // A cut-off run is no failure of its task: with retries or without, the task runs again at
    // the first tick, as attempt 2, and the cut-off run stays in its history as interrupted.
    ASSERT_TRUE(wait_until([&] {
        return !processes_with("sleep 3021", dir.path()).empty() && !processes_with("sleep 3022", dir.path()).empty();
    }));
    for (const auto& t : {stuck, retried}) {
        SCOPED_TRACE(t.name.value_or(""));
        auto again = c.get(t.id);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, wire::TaskStatus::Running);
        EXPECT_EQ(again->node_id, done.node_id);
        auto history = c.runs(t.id);
        ASSERT_EQ(history.size(), 2u);
        EXPECT_EQ(history[0].attempt, 2u);
        EXPECT_EQ(history[0].status, wire::TaskRunStatus::Running);
        EXPECT_EQ(history[1].status, wire::TaskRunStatus::Interrupted);
        c.send(cm::CancelTask{t.id, std::nullopt});
        auto run = c.finished_run(t.id, 2);
        ASSERT_TRUE(run);
        EXPECT_EQ(run->status, wire::TaskRunStatus::Cancelled);
        EXPECT_EQ(run->exit_code, 137);
    }
    EXPECT_EQ(c.get(later.id)->status, wire::TaskStatus::Pending);
}

// A schedule finer than the tick runs once per tick at most: a 1-second interval under a
// 2-second tick starts a run every 2 seconds, not every second.
TEST_F(TaskSchedulerTickE2e, AScheduleFinerThanTheTickRunsOncePerTick) {
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\n";
    options.binary = VELKD_TESTING_BINARY;
    options.env["VELKD_TEST_SCHEDULER_TICK_MS"] = "2000";
    start_daemon(options);
    Tasks c(daemon->port());
    auto task = c.create(task_of("every-second", "true", dir.path(), every(1)));
    std::vector<SystemTime> starts;
    while (starts.size() < 4) {
        auto run = c.next<sm::TaskRunUpdated>(
            [&](const sm::TaskRunUpdated& u) {
                return u.run.task_id == task.id && u.run.status == wire::TaskRunStatus::Running;
            },
            30s);
        ASSERT_TRUE(run) << "run " << starts.size();
        starts.push_back(run->run.started_at);
    }
    for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 1900ms) << "run " << i;
}

// A task is shown to run next at the tick that will start it, and runs then: a 1-second
// interval under a 4-second tick shows the next tick, not a second after its last run.
TEST_F(TaskSchedulerTickE2e, NextRunAtIsTheTickThatStartsTheRun) {
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\n";
    options.binary = VELKD_TESTING_BINARY;
    options.env["VELKD_TEST_SCHEDULER_TICK_MS"] = "4000";
    start_daemon(options);
    Tasks c(daemon->port());
    const auto task = c.create(task_of("every-second", "true", dir.path(), every(1)));
    ASSERT_TRUE(task.next_run_at);
    std::optional<SystemTime> shown = task.next_run_at;
    for (int i = 0; i < 3; ++i) {
        auto started = c.next<sm::TaskRunUpdated>(
            [&](const sm::TaskRunUpdated& u) {
                return u.run.task_id == task.id && u.run.status == wire::TaskRunStatus::Running;
            },
            30s);
        ASSERT_TRUE(started) << "run " << i;
        EXPECT_GE(started->run.started_at, *shown - 50ms) << "run " << i << " came before the time shown";
        EXPECT_LE(started->run.started_at, *shown + 1s)
            << "run " << i << " came "
            << std::chrono::duration_cast<std::chrono::milliseconds>(started->run.started_at - *shown).count()
            << " ms after the time shown";
        ASSERT_TRUE(c.finished_run(task.id, 1, 30s));
        const auto after = c.once_status(task.id, wire::TaskStatus::Pending);
        ASSERT_TRUE(after && after->next_run_at);
        shown = after->next_run_at;
        EXPECT_GE(*shown - started->run.started_at, 3s) << "the next run shown sooner than the next tick";
    }
}

// An interval of 0 seconds, finer than any tick, from a store written before such intervals were
// refused: it runs once per tick, not again the moment each run ends.
TEST_F(TaskSchedulerRestartE2e, StoredZeroIntervalRunsOncePerTick) {
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\n";
    start_daemon(options);
    wire::Task task;
    {
        Tasks c(daemon->port());
        task = c.create(task_of("busy", "true", dir.path(), every(3600)));
    }
    daemon->signal(SIGTERM);
    ASSERT_EQ(daemon->wait_exit(), 0);
    {
        auto db = db::Database::open(daemon->data_dir() / "data.sqlite3");
        db->with([&](db::Connection& conn) {
            conn.prepare(
                    "UPDATE tasks SET schedule = '{\"type\":\"interval\",\"seconds\":0}', next_run_at = NULL WHERE id "
                    "= ?1")
                .bind(1, task.id.to_string())
                .run();
        });
    }
    restart_daemon();
    Tasks c(daemon->port());
    // The first tick comes as the daemon starts: its run may be over before this client has
    // connected, so it is looked for in the run history rather than waited for as a push.
    std::vector<wire::TaskRun> history;
    ASSERT_TRUE(wait_until(
        [&] {
            history = c.runs(task.id);
            return !history.empty() && history[0].status != wire::TaskRunStatus::Running;
        },
        60s));
    EXPECT_EQ(history[0].status, wire::TaskRunStatus::Completed);
    // The tick comes every 100 s: no second run follows the first.
    auto again = c.next<sm::TaskRunUpdated>([&](const sm::TaskRunUpdated& u) { return u.run.task_id == task.id; }, 5s);
    EXPECT_FALSE(again) << "a second run started within 5 s";
    EXPECT_EQ(c.runs(task.id).size(), 1u);
}

}  // namespace
}  // namespace velk::test
