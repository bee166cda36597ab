#pragma once
// A viewer on a slow link beside one that keeps up, for each server, as their clients see it: a
// program prints lines stamped with the monotonic clock at a steady rate well above the link's,
// then its last line (END and its stamp), and then waits. One viewer reads everything as it
// comes; the other reads no faster than its link (a trickle of `rate` bytes a second). What a
// viewer shows is as old as the newest stamp it has read: its staleness, sampled every 100 ms,
// is reported in steady state (from 10 s after the start to the program's last line) as p50,
// p99, p99.9 and max, with the time after the last line was printed at which the viewer read it.
// velkd: one session, both viewers subscribed; tmux: one session, two clients attached in
// terminals of their own; ttyd: a terminal per client, each running the program.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "flood_readers.hpp"
#include "proc_figures.hpp"
#include "raw_ws.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "terminal_servers.hpp"

namespace bench {

struct SlowViewerOptions {
    std::vector<double> rates{200e3, 2e6};  // the slow link's bytes a second
    double program_mb_s = 10;               // what the program prints
    int secs = 30;                          // how long it prints before its last line
    int runs = 1;
};

// The program: waits for `start` to exist, then prints stamped lines of 100 bytes at `rate`
// bytes a second for `secs` seconds, then END and its stamp, then waits to be ended. Where its
// writes wait (a server that holds the program to its slowest client) it goes on at its rate from
// where it is, never making up for the wait, and writes at most 64 kB at a time, so that its last
// line is written when it is due.
inline const char* kStampProgram = R"(import os, sys, time
start, rate, secs = sys.argv[1], float(sys.argv[2]), float(sys.argv[3])
while not os.path.exists(start):
    time.sleep(0.005)
t0 = time.monotonic_ns()
sent = 0
pad = "x" * 78
while True:
    now = time.monotonic_ns()
    if now - t0 >= secs * 1e9:
        break
    due = int(rate * (now - t0) / 1e9) - sent
    if due > rate / 10:
        sent += due - int(rate / 10)
        due = int(rate / 10)
    if due <= 0:
        time.sleep(0.002)
        continue
    line = ("@%019d " % now) + pad + "\n"
    batch = line * max(1, min(due, 65536) // len(line))
    os.write(1, batch.encode())
    sent += len(batch)
os.write(1, ("\nEND@%019d\n" % time.monotonic_ns()).encode())
time.sleep(600)
)";

// The stamps a viewer reads: the newest, and when it read the program's last line.
class StampScanner {
public:
    void feed(std::string_view piece) {
        carry_.append(piece);
        std::size_t at = 0;
        while ((at = carry_.find('@', at)) != std::string::npos) {
            if (at + 20 > carry_.size()) break;
            const auto digits = std::string_view(carry_).substr(at + 1, 19);
            if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                const std::int64_t stamp = std::stoll(std::string(digits));
                newest_.store(std::max(newest_.load(), stamp));
                if (at >= 3 && carry_.compare(at - 3, 3, "END") == 0 && !end_) {
                    end_ = stamp;
                    end_read_ = Clock::now();
                }
            }
            ++at;
        }
        // A stamp may be cut between two pieces.
        if (carry_.size() > 32) carry_.erase(0, carry_.size() - 32);
    }
    std::int64_t newest() const { return newest_.load(); }
    // Seconds from the program's last line to its reading; nothing before.
    std::optional<double> end_after() const {
        if (!end_) return std::nullopt;
        return (static_cast<double>(end_read_.time_since_epoch().count()) - static_cast<double>(*end_)) / 1e9;
    }

private:
    std::string carry_;
    std::atomic<std::int64_t> newest_{0};
    std::optional<std::int64_t> end_;
    Clock::time_point end_read_{};
};

// One viewer: its descriptor, how it gives bytes to the scanner, and its link's rate (0: none).
struct SlowViewerEnd {
    int fd = -1;
    std::function<void(std::string_view)> feed;
    double rate = 0;
    StampScanner stamps;
    std::vector<std::pair<double, double>> staleness;  // seconds after the start, seconds behind
};

// Reads `v` until `stop`: all that comes, or no more than its rate allows.
inline void read_viewer(SlowViewerEnd& v, const std::atomic<bool>& stop) {
    std::vector<char> buf(1 << 16);
    const auto start = Clock::now();
    double taken = 0;
    while (!stop) {
        std::size_t want = buf.size();
        if (v.rate > 0) {
            const double allowed = v.rate * std::chrono::duration<double>(Clock::now() - start).count() - taken;
            if (allowed < 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            want = std::min(want, static_cast<std::size_t>(allowed));
        }
        pollfd p{v.fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const ssize_t n = ::read(v.fd, buf.data(), want);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        taken += static_cast<double>(n);
        v.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
}

struct SlowViewerRun {
    std::vector<double> steady;  // the slow viewer's staleness in steady state
    std::optional<double> end_after;
    std::optional<double> keeping_up_end_after;  // the viewer that reads everything
    std::string failure;
};

// Both viewers read and are sampled until the slow one has read the last line (or a minute past
// the program's end); `begin` starts the program.
inline SlowViewerRun watch_viewers(SlowViewerEnd& fast, SlowViewerEnd& slow, const SlowViewerOptions& o,
                                   const std::function<void()>& begin) {
    std::atomic<bool> stop{false};
    std::thread fast_reader([&] { read_viewer(fast, stop); });
    std::thread slow_reader([&] { read_viewer(slow, stop); });
    begin();
    const auto start = Clock::now();
    const auto limit = start + std::chrono::seconds(o.secs + 60);
    while (Clock::now() < limit && !(slow.stamps.end_after() && fast.stamps.end_after())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto now = Clock::now();
        const double at = std::chrono::duration<double>(now - start).count();
        for (SlowViewerEnd* v : {&fast, &slow})
            if (const auto newest = v->stamps.newest(); newest > 0)
                v->staleness.emplace_back(at, static_cast<double>(now.time_since_epoch().count() - newest) / 1e9);
    }
    stop = true;
    fast_reader.join();
    slow_reader.join();
    SlowViewerRun r;
    for (const auto& [at, behind] : slow.staleness)
        if (at >= 10 && at <= o.secs) r.steady.push_back(behind);
    r.end_after = slow.stamps.end_after();
    r.keeping_up_end_after = fast.stamps.end_after();
    return r;
}

inline std::string stamp_command(const std::filesystem::path& dir, const std::filesystem::path& start, double mb_s,
                                 int secs) {
    std::ofstream(dir / "stamps.py") << kStampProgram;
    return "/usr/bin/python3 " + (dir / "stamps.py").string() + " " + start.string() + " " +
           std::to_string(static_cast<long long>(mb_s * 1e6)) + " " + std::to_string(secs);
}

// A velkd output frame's bytes: the 25-byte header comes first in its first piece.
inline void velkd_viewer(SlowViewerEnd& v, RawWs& ws) {
    ws.set_nonblocking();
    v.fd = ws.fd();
    ws.parser.on_binary = [&v](std::string_view piece, bool first, bool) {
        if (first) piece.remove_prefix(std::min<std::size_t>(25, piece.size()));
        v.stamps.feed(piece);
    };
    v.feed = [&ws](std::string_view bytes) { ws.parser.feed(bytes); };
}

inline SlowViewerRun velkd_slow_run(const std::string& binary, double rate, const SlowViewerOptions& o) {
    velk::test::TempDir dir;
    velk::test::VelkdProcess::Options options;
    options.extra_config = "token = \"" + kToken + "\"\n";
    options.env["SPDLOG_LEVEL"] = "warn";
    options.binary = binary;
    velk::test::VelkdProcess process(dir.path(), options);
    process.start();
    if (!process.wait_healthy()) return {{}, {}, {}, "velkd did not start"};
    const auto start = dir.path() / "start";
    RawWs owner(process.port());
    owner.authenticate(kToken, "owner");
    owner.send_text(R"({"type":"new_session","working_dir":")" + dir.path().string() + R"(","mode":"pty","command":")" +
                    json_escape(stamp_command(dir.path(), start, o.program_mb_s, o.secs)) + R"("})");
    auto created = owner.wait_text("\"session_created\"");
    if (!created) return {{}, {}, {}, "no session_created"};
    const std::string id = created->substr(created->find("\"id\":\"") + 6, 36);
    std::vector<std::unique_ptr<RawWs>> clients;
    SlowViewerEnd fast, slow;
    slow.rate = rate;
    for (SlowViewerEnd* v : {&fast, &slow}) {
        clients.push_back(std::make_unique<RawWs>(process.port()));
        clients.back()->authenticate(kToken, v == &slow ? "slow" : "keeping up");
        clients.back()->send_text(R"({"type":"subscribe_output","session_id":")" + id + R"("})");
        if (!clients.back()->wait_text("\"attached\"")) return {{}, {}, {}, "no attached"};
        velkd_viewer(*v, *clients.back());
    }
    auto r = watch_viewers(fast, slow, o, [&] { std::ofstream{start}; });
    owner.send_text(R"({"type":"kill_session","session_id":")" + id + R"("})");
    return r;
}

inline SlowViewerRun ttyd_slow_run(const std::string& binary, double rate, const SlowViewerOptions& o) {
    velk::test::TempDir dir;
    TtydServer server(binary);
    const auto start = dir.path() / "start";
    const auto command = "exec " + stamp_command(dir.path(), start, o.program_mb_s, o.secs) + "\n";
    SlowViewerEnd fast, slow;
    slow.rate = rate;
    std::vector<std::unique_ptr<RawWs>> clients;
    for (SlowViewerEnd* v : {&fast, &slow}) {
        clients.push_back(TtydServer::open_client(server.port()));
        auto& ws = *clients.back();
        TtydServer::type(ws, command);
        ws.set_nonblocking();
        v->fd = ws.fd();
        // Output frames begin with the command byte '0'.
        ws.parser.on_binary = [v](std::string_view piece, bool first, bool) {
            if (first && !piece.empty()) piece.remove_prefix(1);
            v->stamps.feed(piece);
        };
        v->feed = [&ws](std::string_view bytes) { ws.parser.feed(bytes); };
    }
    // The shells have taken the command before the program starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return watch_viewers(fast, slow, o, [&] { std::ofstream{start}; });
}

// tmux: the program is the session's own command; each viewer is a client attached in a
// terminal whose other end is read here.
inline SlowViewerRun tmux_slow_run(double rate, const SlowViewerOptions& o) {
    velk::test::TempDir dir;
    const auto socket = (dir.path() / "tmux.sock").string();
    const auto conf = dir.path() / "tmux.conf";
    std::ofstream(conf) << "set -g status off\nset -g exit-empty off\n";
    const auto start = dir.path() / "start";
    ::waitpid(spawn_process({"tmux", "-S", socket, "-f", conf.string(), "new-session", "-d", "-s", "slow", "-x", "80",
                             "-y", "24", stamp_command(dir.path(), start, o.program_mb_s, o.secs)},
                            server_nice()),
              nullptr, 0);
    SlowViewerEnd fast, slow;
    slow.rate = rate;
    std::vector<pid_t> attached;
    for (SlowViewerEnd* v : {&fast, &slow}) {
        winsize ws{24, 80, 0, 0};
        int master = -1;
        const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
        if (pid == 0) {
            ::execlp("tmux", "tmux", "-S", socket.c_str(), "attach", "-t", "slow", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        attached.push_back(pid);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        v->fd = master;
        v->feed = [v](std::string_view bytes) { v->stamps.feed(bytes); };
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto r = watch_viewers(fast, slow, o, [&] { std::ofstream{start}; });
    for (const pid_t pid : attached) end_process(pid);
    for (SlowViewerEnd* v : {&fast, &slow}) ::close(v->fd);
    ::waitpid(spawn_process({"tmux", "-S", socket, "kill-server"}, 0), nullptr, 0);
    return r;
}

inline double slow_percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

inline void print_slow_run(const std::string& name, double rate, const SlowViewerRun& r) {
    char link[32];
    std::snprintf(link, sizeof link, "%.1f MB/s", rate / 1e6);
    if (!r.failure.empty()) {
        std::printf("%-14s %-10s failed: %s\n", name.c_str(), link, r.failure.c_str());
        return;
    }
    auto secs = [](const std::optional<double>& s) {
        char text[32] = "never";
        if (s) std::snprintf(text, sizeof text, "%.2f s", *s);
        return std::string(text);
    };
    const double max = r.steady.empty() ? 0 : *std::max_element(r.steady.begin(), r.steady.end());
    std::printf("%-14s %-10s %6.2f / %6.2f / %6.2f / %6.2f s   %-10s   %s\n", name.c_str(), link,
                slow_percentile(r.steady, 0.5), slow_percentile(r.steady, 0.99), slow_percentile(r.steady, 0.999), max,
                secs(r.end_after).c_str(), secs(r.keeping_up_end_after).c_str());
}

// Every server (velkd builds by name and path, ttyd when its binary is given, tmux when asked)
// at each link rate, `o.runs` rounds.
inline void slow_viewer_step(const SlowViewerOptions& o, const std::vector<std::pair<std::string, std::string>>& velkds,
                             const std::string& ttyd, bool tmux) {
    for (int run = 0; run < o.runs; ++run) {
        std::printf(
            "\nA viewer on a slow link beside one that keeps up: a program printing stamped lines at %.1f MB/s for %d "
            "s, then its last line (load %s)\n",
            o.program_mb_s, o.secs, velk::bench::load_average().c_str());
        std::printf("%-14s %-10s %-33s   %-10s   %s\n", "", "link", "staleness p50 / p99 / p99.9 / max", "end shown",
                    "end shown, viewer keeping up");
        for (const double rate : o.rates) {
            for (const auto& [name, path] : velkds) print_slow_run(name, rate, velkd_slow_run(path, rate, o));
            if (!ttyd.empty()) print_slow_run("ttyd", rate, ttyd_slow_run(ttyd, rate, o));
            if (tmux) print_slow_run("tmux", rate, tmux_slow_run(rate, o));
        }
    }
}

}  // namespace bench
