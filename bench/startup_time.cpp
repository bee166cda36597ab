// Start-up of the real velkd binary as built (unstripped): time from exec to the first answer
// of /health, and the process's peak VmRSS (VmHWM) shortly after.
// Figures are printed; nothing is asserted.
//
// Usage: velk_bench_startup_time [runs=5]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "support/velkd_process.hpp"

using namespace velk::test;
using Clock = std::chrono::steady_clock;

namespace {

long status_kib(int pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    std::printf("velkd binary: %.1f MB\n", static_cast<double>(std::filesystem::file_size(std::getenv("VELKD_BENCH_BINARY") ? std::getenv("VELKD_BENCH_BINARY") : VELKD_BINARY)) / 1e6);
    std::vector<double> ms;
    std::vector<long> peak;
    for (int i = 0; i < runs; ++i) {
        TempDir dir;
        VelkdProcess::Options options;
        options.env["SPDLOG_LEVEL"] = "warn";
        VelkdProcess d(dir.path(), options);
        const auto t0 = Clock::now();
        d.start();
        bool up = false;
        while (!up && Clock::now() - t0 < std::chrono::seconds(60)) {
            try {
                up = http_get(d.port(), "/health").status == 200;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // Whatever start-up does in the background has had its time.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        peak.push_back(status_kib(d.pid(), "VmHWM:"));
        d.stop();
    }
    std::sort(ms.begin(), ms.end());
    std::sort(peak.begin(), peak.end());
    std::printf("start to /health: median %.1f ms, min %.1f ms, max %.1f ms (%d runs); peak VmRSS median %ld KiB\n",
                ms[ms.size() / 2], ms.front(), ms.back(), runs, peak[peak.size() / 2]);
    return 0;
}
