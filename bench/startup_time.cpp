// Start-up of the real velkd binary as built: time from exec to the first answer of /health, and
// the process's peak VmRSS (VmHWM) shortly after, standalone and with a [cluster] table, for a
// first start (fresh data directory: the database is created, the executable's digest is not
// known yet) and for a restart of the same installation. Figures are printed; nothing is asserted.
//
// Usage: velk_bench_startup_time [runs=5]   (VELKD_BENCH_BINARY: another velkd to measure)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "first_answer.hpp"
#include "proc_figures.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"

using namespace velk::test;
using Clock = std::chrono::steady_clock;

namespace {

using velk::bench::status_kib;

struct Sample {
    double ms = 0;
    long peak_kib = 0;
};

// Exec to the first 200 of /health, then the peak VmRSS once start-up's background work had its time.
Sample time_start(VelkdProcess& d) {
    d.start();
    Sample s;
    s.ms = bench::ms_to_first_200(d.spawned_at(), d.port(), "/health");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    s.peak_kib = status_kib(d.pid(), "VmHWM:");
    d.stop();
    return s;
}

void report(const char* what, std::vector<Sample> samples) {
    std::vector<double> ms;
    std::vector<long> peak;
    for (const auto& s : samples) {
        ms.push_back(s.ms);
        peak.push_back(s.peak_kib);
    }
    std::sort(ms.begin(), ms.end());
    std::sort(peak.begin(), peak.end());
    std::printf("%s: start to /health median %.1f ms, min %.1f ms, max %.1f ms (%zu runs); peak VmRSS median %ld KiB\n",
                what, ms[ms.size() / 2], ms.front(), ms.back(), ms.size(), peak[peak.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    const char* other = std::getenv("VELKD_BENCH_BINARY");
    std::printf("velkd binary: %.1f MB\n",
                static_cast<double>(std::filesystem::file_size(other && *other ? other : VELKD_BINARY)) / 1e6);
    for (const bool cluster : {false, true}) {
        std::vector<Sample> first, restart;
        for (int i = 0; i < runs; ++i) {
            TempDir dir;
            VelkdProcess::Options options;
            options.env["SPDLOG_LEVEL"] = "warn";
            options.cluster_section = cluster;
            options.direct_spawn = true;
            VelkdProcess d(dir.path(), options);
            first.push_back(time_start(d));
            auto again = VelkdProcess::same_installation(d);
            restart.push_back(time_start(*again));
        }
        // A first start without the table writes one: the restart of either runs with it.
        report(cluster ? "[cluster] table, first start" : "no [cluster] table, first start", first);
        report(cluster ? "[cluster] table, restart    " : "the same, restart (with the table its first start wrote)",
               restart);
    }
    std::printf("load average: %s\n", velk::bench::load_average().c_str());
    return 0;
}
