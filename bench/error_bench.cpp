#include <benchmark/benchmark.h>

#include "util/error.hpp"

// Cost of building an error with context, the common failure path of every handler.
static void BM_ErrorWithContext(benchmark::State& state) {
    for (auto _ : state) {
        auto e = velk::Error::with_context("failed to load config", std::runtime_error("denied"));
        benchmark::DoNotOptimize(e.what());
    }
}
BENCHMARK(BM_ErrorWithContext);

BENCHMARK_MAIN();
