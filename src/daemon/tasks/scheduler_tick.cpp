// The scheduler's life: creation, the tick that starts due tasks, start and stop.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "daemon/sessions/session_manager.hpp"
#include "daemon/tasks/scheduler.hpp"
#include "daemon/tasks/scheduler_loops.hpp"
#include "util/error.hpp"

namespace velk::tasks {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::chrono::seconds kSlowTick{30};

// Started by the period alone: a task without a due time, and an interval of 0 seconds (finer
// than any tick; refused at create and update, but a stored or moved task may carry it), which
// would otherwise run again the moment each run ends.
bool period_only(const wire::Task& t) {
    if (!t.next_run_at) return true;
    const auto* iv = t.schedule.get_if<wire::task_schedule::Interval>();
    return iv && iv->seconds == 0;
}

}  // namespace

std::shared_ptr<Scheduler> Scheduler::create(asio::any_io_executor executor, SchedulerDeps deps) {
    auto s = std::shared_ptr<Scheduler>(new Scheduler(executor, std::move(deps)));
    s->loops_ = std::make_shared<Loops>(executor);
    // Subscribed at once, so no run that starts before start() loses its end.
    if (s->deps_.sessions) s->loops_->completions.emplace(s->deps_.sessions->completion_tx().subscribe());
    return s;
}

Scheduler::~Scheduler() {
    if (loops_) stop();
}

void Scheduler::wake_tick() { loops_->wake.try_send(boost::system::error_code{}); }

void Scheduler::start() {
    log::info(log_target::tasks, "scheduler started with 100s tick interval");
    std::weak_ptr<Scheduler> weak = weak_from_this();
    asio::co_spawn(executor_, tick_loop(weak, loops_), [](std::exception_ptr ep) {
        if (!ep) return;
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception& e) {
            log::error(log_target::tasks, std::string("scheduler loop exited unexpectedly (panic?): ") + e.what());
        }
    });
    if (loops_->completions) asio::co_spawn(executor_, completion_loop(weak, loops_), asio::detached);
}

void Scheduler::stop() {
    loops_->stop.close();
    loops_->wake.close();
}

std::vector<Uuid> Scheduler::due_tasks(SystemTime now, std::optional<SystemTime>* earliest_later) const {
    std::vector<Uuid> due;
    std::optional<SystemTime> earliest;
    std::lock_guard lock(mutex_);
    for (const auto& [id, t] : tasks_) {
        if (t.status != wire::TaskStatus::Pending) continue;
        // A cron schedule past its last occurrence has nothing left to run.
        if (!t.next_run_at && t.schedule.kind() == wire::TaskScheduleKind::Cron) continue;
        if (!t.next_run_at || *t.next_run_at <= now) {
            due.push_back(id);
        } else if (!earliest || *t.next_run_at < *earliest) {
            earliest = t.next_run_at;
        }
    }
    if (earliest_later) *earliest_later = earliest;
    return due;
}

asio::awaitable<std::size_t> Scheduler::tick_once() {
    auto attempted = co_await tick_pass(true);
    co_return attempted.size();
}

asio::awaitable<std::vector<Uuid>> Scheduler::tick_pass(bool periodic) {
    std::vector<Uuid> attempted;
    for (const auto& id : due_tasks(now_utc())) {
        // Between periods only tasks with a due time start.
        if (!periodic) {
            auto t = get_task(id);
            if (!t || period_only(*t)) continue;
        }
        attempted.push_back(id);
    }
    if (!attempted.empty())
        log::debug(log_target::tasks, "scheduler found tasks ready to run", {{"count", attempted.size()}});
    for (const auto& id : attempted) {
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
    co_return attempted;
}

// Wakes for the earliest next run of a pending task, at the latest every tick period, and at
// once when a task changes. A pending task without a next run time runs on the period only.
asio::awaitable<void> Scheduler::tick_loop(std::weak_ptr<Scheduler> weak, std::shared_ptr<Loops> loops) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next_period = std::chrono::steady_clock::now();
    for (;;) {
        auto wake_at = next_period;
        {
            auto self = weak.lock();
            if (!self) co_return;
            const auto began = std::chrono::steady_clock::now();
            const bool periodic = began >= next_period;
            if (periodic) {
                next_period = began + kTickPeriod;
                wake_at = next_period;
                log::debug(log_target::tasks, "scheduler tick");
            }
            const auto attempted = co_await self->tick_pass(periodic);
            const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
            if (elapsed > kSlowTick)
                log::warn(log_target::tasks, "scheduler tick took longer than 30s",
                          {{"elapsed_secs", elapsed.count()}});

            // A task that fell due during the pass runs at once; one this pass could not start
            // waits for a change or the next period.
            std::optional<SystemTime> earliest;
            const SystemTime now = now_utc();
            for (const auto& id : self->due_tasks(now, &earliest)) {
                if (std::find(attempted.begin(), attempted.end(), id) != attempted.end()) continue;
                auto t = self->get_task(id);
                if (t && !period_only(*t)) wake_at = std::chrono::steady_clock::now();
            }
            if (earliest) {
                const auto until = std::chrono::duration_cast<std::chrono::steady_clock::duration>(*earliest - now);
                wake_at = std::min(wake_at, std::chrono::steady_clock::now() + until);
            }
        }
        timer.expires_at(wake_at);
        auto woke = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                              loops->wake.async_receive(asio::as_tuple(asio::use_awaitable)));
        if (woke.index() == 1 && std::get<0>(std::get<1>(woke))) co_return;  // stopped
    }
}

}  // namespace velk::tasks
