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
#include "util/error.hpp"
#include "util/test_hooks.hpp"

namespace velk::tasks {

namespace asio = boost::asio;
using namespace velk::awaitable_operators;

namespace {

constexpr std::chrono::seconds kSlowTick{30};

// The tick's period; the test build may shorten it, so that schedules run within a test's time.
std::chrono::steady_clock::duration tick_period() {
    if (auto ms = test_hooks::scheduler_tick_ms()) return std::chrono::milliseconds(*ms);
    return kTickPeriod;
}

}  // namespace

std::shared_ptr<Scheduler> Scheduler::create(asio::any_io_executor executor, SchedulerDeps deps) {
    auto s = std::shared_ptr<Scheduler>(new Scheduler(executor, std::move(deps)));
    s->loops_ = std::make_shared<Loops>(executor);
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

asio::awaitable<std::size_t> Scheduler::tick_once() {
    const auto due = due_tasks(now_utc());
    if (!due.empty()) log::debug(log_target::tasks, "scheduler found tasks ready to run", {{"count", due.size()}});
    for (const auto& id : due) {
        std::exception_ptr failed;
        try {
            co_await run_task(id, true);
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

// Due tasks start only on the tick: a schedule finer than its period runs once per tick at most.
// The first tick comes at once; ticks missed while one ran long follow back to back.
asio::awaitable<void> Scheduler::tick_loop(std::weak_ptr<Scheduler> weak, std::shared_ptr<Loops> loops) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto period = tick_period();
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_at(next);
        auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                              loops->stop.async_receive(asio::as_tuple(asio::use_awaitable)));
        if (woke.index() == 1) co_return;  // stopped
        next += period;
        auto self = weak.lock();
        if (!self) co_return;
        const auto began = std::chrono::steady_clock::now();
        log::debug(log_target::tasks, "scheduler tick");
        co_await self->tick_once();
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
        if (elapsed > kSlowTick)
            log::warn(log_target::tasks, "scheduler tick took longer than 30s", {{"elapsed_secs", elapsed.count()}});
    }
}

}  // namespace velk::tasks
