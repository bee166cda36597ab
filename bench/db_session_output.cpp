// Session output store: append throughput in batches of 50 lines, tail-read latency on a table
// of one million rows, and what a fresh session's flood costs to store and, at its end, to delete.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "daemon/db/session_output.hpp"
#include "daemon/db/sessions.hpp"

namespace {

using namespace velk;
using namespace velk::db;

struct BenchDb {
    std::filesystem::path dir;
    std::shared_ptr<Database> db;
    std::vector<Uuid> sessions;

    explicit BenchDb(int session_count) {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velk-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        db = Database::open(dir / "data.sqlite3");
        for (int i = 0; i < session_count; ++i) {
            SessionRow s;
            s.id = Uuid::new_v4();
            s.working_dir = "/";
            s.created_at = s.last_active = now_utc();
            db_save_session(*db, s, "[]");
            sessions.push_back(s.id);
        }
    }
    ~BenchDb() {
        db.reset();
        std::filesystem::remove_all(dir);
    }
};

std::vector<std::string> batch_of(std::size_t n, std::size_t width) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < n; ++i) {
        lines.push_back("line " + std::to_string(i) + " " + std::string(width, 'x'));
    }
    return lines;
}

void BM_AppendBatchOf50(benchmark::State& state) {
    BenchDb b(1);
    auto lines = batch_of(50, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) db_append_session_output(*b.db, b.sessions[0], lines);
    state.SetItemsProcessed(state.iterations() * 50);
    state.SetLabel("items/s = lines/s");
}
BENCHMARK(BM_AppendBatchOf50)->Arg(80)->Arg(400)->Unit(benchmark::kMicrosecond);

// Writes 1,000,000 rows over the bench's sessions directly, for speed.
void fill_million(BenchDb& b) {
    b.db->with([&](Connection& c) {
        Transaction tx(c);
        auto insert = c.prepare("INSERT INTO session_output (session_id, line, recorded_at) VALUES (?1, ?2, ?3)");
        const std::string when = "2026-01-01T00:00:00+00:00";
        const std::string line(100, 'o');
        for (int i = 0; i < 1'000'000; ++i) {
            const auto& id = b.sessions[static_cast<std::size_t>(i) % b.sessions.size()];
            insert.bind_all(id.to_string(), line, when).run();
        }
        tx.commit();
    });
}

BenchDb& million_rows() {
    static BenchDb b(10);
    static bool filled = (fill_million(b), true);
    (void)filled;
    return b;
}

void BM_TailReadOnMillionRows(benchmark::State& state) {
    auto& b = million_rows();
    std::size_t n = 0;
    for (auto _ : state) {
        auto lines = db_load_session_output_tail(*b.db, b.sessions[3], state.range(0));
        n = lines.size();
        benchmark::DoNotOptimize(lines.data());
    }
    state.counters["lines"] = static_cast<double>(n);
}
BENCHMARK(BM_TailReadOnMillionRows)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The background loop's prune with the default keep count (50,000 per session) on 1,000,000 rows
// of 10 sessions: half the table goes. Each iteration starts from a freshly filled table.
void BM_PruneByCountOnMillionRows(benchmark::State& state) {
    std::unique_ptr<BenchDb> b;
    for (auto _ : state) {
        state.PauseTiming();
        b.reset();
        b = std::make_unique<BenchDb>(10);
        fill_million(*b);
        state.ResumeTiming();
        auto deleted = db_prune_session_output(*b->db, 50000, 30);
        benchmark::DoNotOptimize(deleted);
    }
}
BENCHMARK(BM_PruneByCountOnMillionRows)->Iterations(1)->Unit(benchmark::kMillisecond);

// CPU milliseconds of this thread, and the bytes it handed to files.
struct ThreadUse {
    double cpu_ms = 0, written = 0;
};
ThreadUse thread_use() {
    ThreadUse u;
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    u.cpu_ms = static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    double value = 0;
    while (io >> key >> value)
        if (key == "wchar:") u.written = value;
    return u;
}

// A fresh session's flood as its capture stores it, 10,000 lines of the given width in batches
// of 50, then its end, which deletes them with its row: the CPU and the bytes written of each on
// this thread (the log's checkpoints run on pool threads and are not counted).
void BM_FloodedSessionStoreAndEnd(benchmark::State& state) {
    const std::vector<std::string> lines(50, std::string(static_cast<std::size_t>(state.range(0)), 'Z'));
    ThreadUse store, end;
    for (auto _ : state) {
        state.PauseTiming();
        auto b = std::make_unique<BenchDb>(1);
        state.ResumeTiming();
        const auto t0 = thread_use();
        for (int i = 0; i < 10000 / 50; ++i) db_append_session_output(*b->db, b->sessions[0], lines);
        const auto t1 = thread_use();
        db_delete_session(*b->db, b->sessions[0]);
        const auto t2 = thread_use();
        store.cpu_ms += t1.cpu_ms - t0.cpu_ms;
        store.written += t1.written - t0.written;
        end.cpu_ms += t2.cpu_ms - t1.cpu_ms;
        end.written += t2.written - t1.written;
        state.PauseTiming();
        b.reset();
        state.ResumeTiming();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["store_cpu_ms"] = store.cpu_ms / n;
    state.counters["store_MB_written"] = store.written / n / 1e6;
    state.counters["end_cpu_ms"] = end.cpu_ms / n;
    state.counters["end_MB_written"] = end.written / n / 1e6;
}
// The widths of the stored lines of a 100 MB flood: 78-byte lines (3.9 KB reads) and output
// without newlines (7.6 KB).
BENCHMARK(BM_FloodedSessionStoreAndEnd)->Arg(3860)->Arg(7600)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
