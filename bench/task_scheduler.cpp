// The task scheduler:
//   1. the cost of one tick pass over 10,000 pending tasks of which none is due (in process);
//   2. start latency of due tasks in a real velkd: from a run's due time to its recorded start,
//      over interval tasks of one second (p50, p99, max).
// Figures are printed; nothing is asserted.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "daemon/tasks/scheduler.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "wire/client_message.hpp"
#include "wire/messages.hpp"

using namespace velk;
using namespace velk::test;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

namespace {

const std::string kToken = "bench-token";

template <typename T>
T run_sync(asio::io_context& io, asio::awaitable<T> aw) {
    auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
    io.restart();
    io.run();
    return fut.get();
}

void tick_cost() {
    asio::io_context io;
    tasks::SchedulerDeps deps{
        {}, nullptr, {}, {}, BroadcastSender<TaskPtr>{64}, BroadcastSender<TaskRunPtr>{64}, BroadcastSender<Uuid>{64}};
    auto s = tasks::Scheduler::create(io.get_executor(), std::move(deps));
    constexpr int kTasks = 10000;
    for (int i = 0; i < kTasks; ++i) {
        wire::client_message::CreateTask req;
        req.executor = wire::TaskExecutor(wire::task_executor::Shell{"true"});
        req.working_dir = "/tmp";
        req.schedule = i % 2 ? wire::TaskSchedule(wire::task_schedule::Interval{3600})
                             : wire::TaskSchedule(wire::task_schedule::Cron{"0 0 3 * * *"});
        run_sync(io, s->create_task(std::move(req)));
    }
    constexpr int kPasses = 200;
    const auto t0 = Clock::now();
    std::size_t due = 0;
    for (int i = 0; i < kPasses; ++i) due += run_sync(io, s->tick_once(now_utc()));
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / kPasses;
    std::printf("tick pass over %d pending tasks (none due): %.0f us per pass (%zu started)\n", kTasks, us, due);
}

std::optional<wire::ServerMessage> next_message(WsTestClient& c) {
    auto f = c.next([](const WsFrame& f) { return !f.binary; }, std::chrono::seconds(30));
    if (!f) return std::nullopt;
    try {
        return wire::deserialize_server_message(f->data);
    } catch (const std::exception&) {
        return wire::ServerMessage();
    }
}

void start_latency() {
    TempDir dir;
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kToken + "\"\n";
    VelkdProcess d(dir.path(), options);
    d.start();
    if (!d.wait_healthy()) {
        std::printf("velkd did not start\n");
        return;
    }
    WsTestClient c(d.port(), kToken, "bench");
    constexpr int kTasks = 5;
    constexpr int kRunsEach = 8;
    for (int i = 0; i < kTasks; ++i) {
        c.send_text(R"({"type":"create_task","executor":{"kind":"shell","command_line":"true"},"working_dir":")" +
                    dir.path().string() + R"(","schedule":{"type":"interval","seconds":1}})");
    }
    // A run of an interval task is due one interval after the previous run's start.
    std::map<Uuid, SystemTime> previous_start;
    std::vector<double> delays_ms;
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (delays_ms.size() < static_cast<std::size_t>(kTasks * (kRunsEach - 1)) && Clock::now() < until) {
        auto m = next_message(c);
        if (!m) break;
        const auto* u = m->get_if<wire::server_message::TaskRunUpdated>();
        if (!u || u->run.status != wire::TaskRunStatus::Running) continue;
        auto it = previous_start.find(u->run.task_id);
        if (it != previous_start.end()) {
            const auto due = it->second + std::chrono::seconds(1);
            delays_ms.push_back(std::chrono::duration<double, std::milli>(u->run.started_at - due).count());
        }
        previous_start[u->run.task_id] = u->run.started_at;
    }
    if (delays_ms.empty()) {
        std::printf("no runs observed\n");
        return;
    }
    std::sort(delays_ms.begin(), delays_ms.end());
    auto pct = [&](double p) {
        return delays_ms[std::min(delays_ms.size() - 1, static_cast<std::size_t>(p * delays_ms.size()))];
    };
    std::printf(
        "start latency of due tasks (%zu runs of %d one-second interval tasks): p50 %.1f ms, p99 %.1f ms, max %.1f "
        "ms\n",
        delays_ms.size(), kTasks, pct(0.5), pct(0.99), delays_ms.back());
}

}  // namespace

int main() {
    tick_cost();
    start_latency();
    return 0;
}
