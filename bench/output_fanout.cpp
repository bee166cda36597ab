// The output path at scale, against a real velkd on loopback, as an independent client sees it:
//   - the PTY's own drain rate for the flood command (cooked and raw), the ceiling;
//   - one `sh` session flooding text to 1, 10 and 100 subscribed clients that all read at the
//     same time (epoll, one thread per core): per-client MB/s, delivered fraction, lag notices, and the
//     daemon's lag warnings while it ran;
//   - the same flood in raw mode to one client;
//   - whether the history capture kept up (its "lines lost" warnings, the bytes stored);
//   - daemon VmRSS idle, during, and after the floods once every client has left.
// Figures are printed; nothing is asserted.
//
// Usage: velk_bench_output_fanout [--mb N=200] [--runs N=3] [--clients 1,10,100] [--threads N=cores]
#include <pty.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "flood_readers.hpp"
#include "proc_figures.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"

using namespace velk::test;
using namespace bench;

namespace {

struct Options {
    std::size_t mb = 200;
    int runs = 3;
    std::vector<int> clients{1, 10, 100};
    // Fewer reader threads than cores cap what a hundred clients can take, not the daemon.
    int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
};

using velk::bench::status_kib;

std::size_t count_lines(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

struct Stored {
    std::uint64_t z = 0;  // bytes of 'Z'
    std::uint64_t rows = 0;
};

// What the database holds of the session's output.
Stored stored_output(const std::filesystem::path& data_dir, const std::string& id) {
    Stored out;
    auto& z = out.z;
    for (auto& entry : std::filesystem::recursive_directory_iterator(data_dir)) {
        const auto ext = entry.path().extension();
        if (ext != ".sqlite3" && ext != ".db") continue;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(entry.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            continue;
        }
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT line FROM session_output WHERE session_id = ?1", -1, &st, nullptr) ==
            SQLITE_OK) {
            sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            while (sqlite3_step(st) == SQLITE_ROW) {
                auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(st, 0));
                auto n = sqlite3_column_bytes(st, 0);
                if (p) z += count_z(p, static_cast<std::size_t>(n));
                ++out.rows;
            }
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    return out;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--mb")
            o.mb = std::stoul(v);
        else if (k == "--runs")
            o.runs = std::stoi(v);
        else if (k == "--threads")
            o.threads = std::stoi(v);
        else if (k == "--clients") {
            o.clients.clear();
            std::stringstream ss(v);
            for (std::string n; std::getline(ss, n, ',');) o.clients.push_back(std::stoi(n));
        }
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const Options opt = parse(argc, argv);
    const std::size_t bytes = opt.mb * 1000 * 1000;

    std::vector<double> cooked, raw;
    for (int i = 0; i < opt.runs; ++i) {
        cooked.push_back(pty_drain_mb_s(bytes, false));
        raw.push_back(pty_drain_mb_s(bytes, true));
    }
    std::printf("pty alone: cooked %.1f MB/s, raw %.1f MB/s (median of %d)\n", median(cooked), median(raw), opt.runs);

    TempDir dir;
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kToken + "\"\n";
    options.env["SPDLOG_LEVEL"] = "warn";
    VelkdProcess d(dir.path(), options);
    d.start();
    if (!d.wait_healthy()) return 1;
    const std::string work = dir.path().string();
    const int port = d.port();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long idle = status_kib(d.pid(), "VmRSS:");
    const long idle_anon = status_kib(d.pid(), "RssAnon:"), idle_file = status_kib(d.pid(), "RssFile:");
    std::printf("daemon VmRSS idle: %ld KiB\n", idle);

    std::size_t capture_lost = 0;
    int whole = 0, capped = 0, short_sessions = 0;
    std::uint64_t max_rows = 0;
    long peak = idle;
    auto run_set = [&](int clients, bool raw_mode) {
        std::vector<double> med_rate, min_rate, min_deliv, walls;
        std::uint64_t notices = 0;
        int noticed = 0;
        std::size_t chan_lag = 0, cap_lag = 0;
        for (int run = 0; run < opt.runs; ++run) {
            Session s = new_shell(port, work);
            const auto log_before = d.stderr_text();
            auto r = flood(port, s, clients, bytes, opt.threads, raw_mode);
            peak = std::max(peak, status_kib(d.pid(), "VmRSS:"));
            const auto log_after = d.stderr_text().substr(log_before.size());
            chan_lag += count_lines(log_after, "broadcast channel lagged");
            cap_lag += count_lines(log_after, "output capture lagged");
            // Read before the kill: the session's stored output goes with its row. The capture
            // stores in batches on a tick: wait until the store stops growing.
            // The store keeps the first 10000 lines of a session (a batch may pass that by 49).
            Stored st = stored_output(d.data_dir(), s.id);
            for (int i = 0; i < 50 && st.z < bytes && st.rows < 10000; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                auto next = stored_output(d.data_dir(), s.id);
                if (next.rows == st.rows && i >= 10) break;
                st = next;
            }
            kill_session(s);
            max_rows = std::max(max_rows, st.rows);
            if (st.z == bytes)
                ++whole;
            else if (st.rows >= 10000)
                ++capped;
            else
                ++short_sessions;
            med_rate.push_back(median(r.mb_s));
            min_rate.push_back(*std::min_element(r.mb_s.begin(), r.mb_s.end()));
            min_deliv.push_back(*std::min_element(r.delivered.begin(), r.delivered.end()));
            walls.push_back(r.wall_secs);
            notices += r.lag_notices;
            noticed += r.clients_with_notice;
        }
        capture_lost += cap_lag;
        std::printf(
            "%s %3d client%s: per-client %.1f MB/s median (slowest %.1f), delivered >= %.4f, "
            "lag notices %llu (clients %d), 'broadcast channel lagged' %zu, 'output capture lagged' %zu, wall %.1f s\n",
            raw_mode ? "raw   " : "cooked", clients, clients == 1 ? " " : "s", median(med_rate), median(min_rate),
            *std::min_element(min_deliv.begin(), min_deliv.end()), static_cast<unsigned long long>(notices), noticed,
            chan_lag, cap_lag, median(walls));
    };
    // The raw flood first, so the largest cooked set is the one the daemon recovers from below.
    run_set(1, true);
    for (int n : opt.clients) run_set(n, false);

    std::printf(
        "history: 'output capture lagged' %zu; sessions stored whole %d, cut at the line cap %d, short %d "
        "(most rows %llu)\n",
        capture_lost, whole, capped, short_sessions, static_cast<unsigned long long>(max_rows));
    // Every client and session is gone: how much does the daemon keep, and how soon is the rest
    // given back?
    const auto left = Clock::now();
    auto rss_at = [&](int secs) {
        std::this_thread::sleep_until(left + std::chrono::seconds(secs));
        return status_kib(d.pid(), "VmRSS:");
    };
    const long after5 = rss_at(5);
    const long anon5 = status_kib(d.pid(), "RssAnon:");
    const long after20 = rss_at(20);
    std::printf(
        "daemon VmRSS: idle %ld KiB, peak seen %ld KiB, 5 s after the clients left %ld KiB (%.2fx idle), "
        "20 s after %ld KiB (%.2fx idle)\n",
        idle, peak, after5, static_cast<double>(after5) / static_cast<double>(idle), after20,
        static_cast<double>(after20) / static_cast<double>(idle));
    // Heap and stacks apart from the executable's and libraries' pages (code a flood ran once
    // stays mapped, but it is not memory the daemon holds on to).
    std::printf(
        "daemon RssAnon: idle %ld KiB, 5 s after %ld KiB (%.2fx idle), 20 s after %ld KiB; RssFile: idle %ld KiB, "
        "20 s after %ld KiB\n",
        idle_anon, anon5, static_cast<double>(anon5) / static_cast<double>(idle_anon), status_kib(d.pid(), "RssAnon:"),
        idle_file, status_kib(d.pid(), "RssFile:"));
    d.stop();
    return 0;
}
