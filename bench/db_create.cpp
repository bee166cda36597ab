// Creating data.sqlite3 on a first start: the current schema in one batch (Database::open) against
// replaying every migration step (open_up_to, which always replays). Each iteration opens a new
// file; closing and removing it are left out of the time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "daemon/core/logging.hpp"
#include "daemon/db/database.hpp"

namespace {

using namespace velk::db;

void BM_CreateFreshDatabase(benchmark::State& state, bool replay) {
    velk::log::set_filter(velk::log::LogFilter::parse("warn"));
    std::string tmpl = (std::filesystem::temp_directory_path() / "velk-bench-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(tmpl.data());
    const auto path = dir / "data.sqlite3";
    for (auto _ : state) {
        auto db = replay ? Database::open_up_to(path, kSchemaVersion) : Database::open(path);
        state.PauseTiming();
        db.reset();
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
        state.ResumeTiming();
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK_CAPTURE(BM_CreateFreshDatabase, current_schema, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_CreateFreshDatabase, replayed_steps, true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
