// The scheduler's life: creation, the tick that starts due tasks, start and stop.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/awaitable_operators.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/sessions/session_broadcasts.hpp"
#include "daemon/tasks/scheduler.hpp"
#include "daemon/tasks/scheduler_loops.hpp"
#include "daemon/tasks/tick_series.hpp"
#include "util/error.hpp"
#include "util/test_hooks.hpp"

namespace velk::tasks {

namespace asio = boost::asio;
using namespace velk::awaitable_operators;

namespace {

constexpr std::chrono::seconds kSlowTick{30};
// A wall clock that moved this far against the steady one was set: the ticks are told anew by it.
constexpr std::chrono::seconds kClockSet{1};

// The tick's period; the test build may shorten it, so that schedules run within a test's time.
std::chrono::steady_clock::duration tick_period() {
    if (auto ms = test_hooks::scheduler_tick_ms()) return std::chrono::milliseconds(*ms);
    return kTickPeriod;
}

}  // namespace

std::shared_ptr<Scheduler> Scheduler::create(asio::any_io_executor executor, SchedulerDeps deps) {
    auto s = std::shared_ptr<Scheduler>(new Scheduler(executor, std::move(deps)));
    s->loops_ = std::make_shared<Loops>(executor);
    s->ticks_ = std::make_shared<TickSeries>(tick_period());
    // Subscribed at once, so no run that starts before start() loses its end.
    if (s->deps_.sessions) s->loops_->completions.emplace(s->deps_.sessions.news->completion.subscribe());
    return s;
}

Scheduler::~Scheduler() {
    if (loops_) stop();
}

void Scheduler::start() {
    log::info(log_target::tasks, "scheduler started with 100s tick interval");
    std::weak_ptr<Scheduler> weak = weak_from_this();
    auto logged = [](asio::awaitable<void> loop) -> asio::awaitable<void> {
        try {
            co_await std::move(loop);
        } catch (const std::exception& e) {
            log::error(log_target::tasks, std::string("scheduler loop exited unexpectedly (panic?): ") + e.what());
        }
    };
    loops_->tasks.spawn(executor_, logged(tick_loop(weak, loops_)));
    if (loops_->completions) loops_->tasks.spawn(executor_, completion_loop(weak, loops_));
}

void Scheduler::stop() {
    loops_->stop.close();
    loops_->tasks.close();
}

asio::awaitable<void> Scheduler::wait_stopped(std::chrono::steady_clock::duration limit) {
    auto loops = loops_;
    const bool ended = co_await loops->tasks.join_for(limit);
    if (!ended) loops->tasks.cancel();
}

std::vector<Uuid> Scheduler::due_tasks(SystemTime now) const {
    std::vector<Uuid> due;
    std::lock_guard lock(mutex_);
    for (const auto& [id, t] : tasks_) {
        if (t.status != wire::TaskStatus::Pending) continue;
        // A cron schedule past its last occurrence has nothing left to run.
        if (!t.next_run_at && t.schedule.kind() == wire::TaskScheduleKind::Cron) continue;
        if (!t.next_run_at || *t.next_run_at <= now) due.push_back(id);
    }
    return due;
}

std::optional<SystemTime> Scheduler::on_tick(std::optional<SystemTime> due) const {
    if (!due) return due;
    return ticks_->tick_for(*due);
}

asio::awaitable<std::size_t> Scheduler::tick_once(SystemTime now) {
    const auto due = due_tasks(now);
    if (!due.empty()) log::debug(log_target::tasks, "scheduler found tasks ready to run", {{"count", due.size()}});
    for (const auto& id : due) {
        std::exception_ptr failed;
        try {
            co_await run_task(id, now);
        } catch (...) {
            failed = std::current_exception();
        }
        if (!failed) continue;
        try {
            std::rethrow_exception(failed);
        } catch (const std::exception& e) {
            log::warn(log_target::tasks, "failed to run task", {{"task_id", id.to_string()}, {"error", e.what()}});
        }
    }
    co_return due.size();
}

asio::awaitable<void> Scheduler::keep_run_times_on_ticks() {
    std::vector<Uuid> off;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, t] : tasks_)
            if (t.status == wire::TaskStatus::Pending && t.next_run_at && on_tick(t.next_run_at) != t.next_run_at)
                off.push_back(id);
    }
    for (const auto& id : off) {
        try {
            co_await mutate_task(id, [this](wire::Task& t) {
                if (t.status == wire::TaskStatus::Pending) t.next_run_at = on_tick(t.next_run_at);
            });
        } catch (const std::exception& e) {
            // A move holds it: its new node tells the time.
            log::debug(log_target::tasks, "next run time not moved onto the tick",
                       {{"task_id", id.to_string()}, {"error", e.what()}});
        }
    }
}

// Due tasks start only on the tick: a schedule finer than its period runs once per tick at most.
// The first tick comes at once; ticks missed while one ran long follow back to back. Each tick
// stands for a time on the wall clock, a period after the one before, which a task due then is
// shown to run at.
asio::awaitable<void> Scheduler::tick_loop(std::weak_ptr<Scheduler> weak, std::shared_ptr<Loops> loops) {
    using Steady = std::chrono::steady_clock;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto period = tick_period();
    auto next = Steady::now();
    std::optional<std::chrono::nanoseconds> wall_ahead;  // of the steady clock, as the ticks are told
    for (;;) {
        timer.expires_at(next);
        auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                              loops->stop.async_receive(asio::as_tuple(asio::use_awaitable)));
        if (woke.index() == 1) co_return;  // stopped
        const auto tick = next;
        next += period;
        auto self = weak.lock();
        if (!self) co_return;
        const SystemTime wall = now_utc();
        const auto ahead = wall.time_since_epoch() -
                           std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch());
        if (!wall_ahead || std::chrono::abs(ahead - *wall_ahead) > kClockSet) wall_ahead = ahead;
        auto on_wall = [&](Steady::time_point t) {
            return SystemTime(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()) + *wall_ahead);
        };
        self->ticks_->announce(on_wall(next));
        const auto began = Steady::now();
        log::debug(log_target::tasks, "scheduler tick");
        co_await self->tick_once(std::max(wall, on_wall(tick)));
        co_await self->keep_run_times_on_ticks();
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
        if (elapsed > kSlowTick)
            log::warn(log_target::tasks, "scheduler tick took longer than 30s", {{"elapsed_secs", elapsed.count()}});
    }
}

}  // namespace velk::tasks
