// Broadcast channel fan-out and the log filter check on the logging fast path.
#include <benchmark/benchmark.h>

#include "daemon/core/broadcast.hpp"
#include "daemon/core/log.hpp"
#include "daemon/core/log_filter.hpp"

namespace {

// Times in-process calls with Google Benchmark, keeping set-up outside the timed loops. In the
// channel case each receiver takes the message before the next send, so no backlog builds up, and
// the 512-byte string is allocated once and shared by pointer. The two logging cases time the
// filter's decision alone and then a whole log call.
void BM_BroadcastSendAndDrain(benchmark::State& state) {
    const auto receivers = static_cast<std::size_t>(state.range(0));
    velk::BroadcastSender<std::shared_ptr<const std::string>> tx(64);
    std::vector<velk::BroadcastReceiver<std::shared_ptr<const std::string>>> rxs;
    for (std::size_t i = 0; i < receivers; ++i) rxs.push_back(tx.subscribe());
    auto value = std::make_shared<const std::string>(512, 'x');
    for (auto _ : state) {
        tx.send(value);
        for (auto& rx : rxs) benchmark::DoNotOptimize(rx.try_recv());
    }
    // Counts deliveries, not sends: 1000 iterations with 64 receivers are 64000 items.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(receivers));
}
BENCHMARK(BM_BroadcastSendAndDrain)->Arg(1)->Arg(8)->Arg(64);

void BM_LogFilterRejectsDebug(benchmark::State& state) {
    auto filter = velk::log::LogFilter::default_filter();
    for (auto _ : state) benchmark::DoNotOptimize(filter.enabled(velk::log::Level::debug, "velk_daemon::server"));
}
BENCHMARK(BM_LogFilterRejectsDebug);

// The field list is built inside the loop, so its cost is part of the figure.
void BM_DisabledLogCall(benchmark::State& state) {
    for (auto _ : state) velk::log::debug("velk_daemon::server", "request served", {{"path", "/health"}});
}
BENCHMARK(BM_DisabledLogCall);

}  // namespace

BENCHMARK_MAIN();
