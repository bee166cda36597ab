// Terminal servers side by side in one run, as their clients see them: velkd, tmux (one server,
// every pane on one event loop) and ttyd (a terminal per WebSocket client), all at the priority
// velkd gives itself (nice -10 as root, in a session of their own at that priority: see
// own_session_at_server_priority) with their shells at nice 0. Several velkd builds (--velkd
// before=PATH,after=PATH) are measured by turns within every run, each beside ttyd.
//   - rest: each server started with nothing open (velkd also with a [cluster] table and no
//     members), timed from exec to its first answer (velkd's 200 on /health), then left alone: after --rest seconds, its threads, RSS (and its anonymous part) and how often each
//     of its threads woke over --window seconds, by thread name, with its CPU;
//   - scale, for each session count: sessions of `/bin/sh` made one after another (time per
//     session, and its median over the first and the last thousand), then idle: the server's
//     threads, RSS and descriptors against the server alone, listing every session, idle CPU
//     over 10 s, and keystroke echo in the newest session (the run with one session is the echo
//     baseline);
//   - flood: one session printing --mb MB (of each of --shapes: Z without newlines, 78-byte
//     lines) to each count of --viewers (velkd) and 1 viewer (ttyd), beside the terminal's own
//     drain rate for the same bytes: per-viewer rate, CPU seconds per GB delivered to a viewer
//     (the server's own user and system time over the flood, from /proc), peak RSS over idle, RSS
//     20 s after against idle (and the heap and stacks over idle), with the session still there
//     and 20 s after it ended (and the peak while it was removed); for velkd also every byte
//     delivered, what the history stored, a replay from the ring after a resync, and the threads
//     the session's life ran on. Idle is taken after a 1 MB flood to the same viewers, so what
//     that path takes once (its code's pages) is not counted to the flood. With --runs 2 or
//     more, the medians of the runs.
//   - echo: under each load of --loads, --keys keystrokes typed into one fresh session of velkd,
//     of ttyd and of a bare terminal by turns of --turn keystrokes, each after the last one's
//     echo (a turn types one server at its own pace, as one user types): quiet; busy (one
//     CPU-bound loop per processor, each in a session of its own at nice 0, as builds started
//     from terminals, free to move); pinned (the same loops, one pinned to each processor);
//     flood (another session of the same velkd printing without end to 10 viewers, and ttyd
//     printing without end to a second client of its own, tmux printing without end in a second
//     window, all the while); sessions (--floods sessions of each server printing --flood-mb MB
//     after --flood-mb MB, for velkd each made, typed into and followed by a connection of its
//     own that then stops reading; the server typed into with and without them, by turns with a
//     bare terminal under the same floods). p50, p99, p99.9 and max of each beside ttyd's and
//     tmux's, the index in the session of every echo over 2 ms, what the typing cost each server
//     (its threads' time on a processor over its own turns, by thread, and a keystroke), the
//     per-viewer rate of the floods, and how busy the processors were while it was typed.
//   - stall (only when named): a flood of --mb MB to 10 viewers of which one stops reading for
//     20 s, against all 10 reading (the program's time, as the last steady viewer sees its end);
//     and one of --fit-mb MB to a viewer beside one that reads by fits (0.5 s on, 2.5 s off),
//     against that viewer alone (its rate); every byte counted, peak RSS and RSS after the
//     session's end against idle. ttyd gets a terminal per client, each printing the flood.
//   - slow (only when named): a viewer whose link carries --slow-rates bytes a second beside one
//     that keeps up, as a program prints stamped lines at --slow-mb-s for --slow-secs seconds:
//     how stale what the slow one shows is in steady state, and when it shows the program's last
//     line (slow_viewer.hpp).
// The load average is printed with every table; figures are printed, nothing is asserted.
//
// Usage: see kUsage (an unknown option, --help among them, prints it and exits 2).
// Runs as root to raise the machine's pseudo-terminal limit for the run (restored at the end).
#include <sched.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "echo_targets.hpp"
#include "flood_readers.hpp"
#include "proc_figures.hpp"
#include "rest_figures.hpp"
#include "session_floods.hpp"
#include "slow_viewer.hpp"
#include "stalled_viewers.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "terminal_servers.hpp"
#include "thread_figures.hpp"

using namespace bench;
using namespace velk::bench;
using velk::test::TempDir;
using velk::test::VelkdProcess;

namespace {

// A velkd build the steps measure; several are measured by turns within each run.
struct Build {
    std::string name;
    std::string path;  // the built one when empty
};

struct Options {
    std::vector<int> sessions{1, 1000, 10000};
    std::vector<std::string> systems{"velkd", "tmux", "ttyd", "bare"};  // bare: a bare terminal's own floods
    std::vector<std::string> steps{"rest", "scale", "flood", "echo"};
    std::vector<std::string> loads{"quiet", "busy", "pinned", "flood", "sessions"};
    int floods = 20;             // sessions printing without end beside the typed one (load "sessions")
    std::size_t flood_mb = 200;  // what each of them prints at a time
    int keys = 20000;            // keystrokes typed into one fresh session under each load of the echo step
    int turn = 1000;             // keystrokes typed into one server before the next one's turn
    std::size_t mb = 100;
    std::size_t fit_mb = 1000;  // the flood the stall step's viewer by fits follows
    std::vector<int> viewers{1, 100};
    std::vector<std::string> shapes{"z", "lines"};  // what the flood prints: see FloodShape
    int runs = 1;                                   // rounds of each step, each on fresh servers
    int echo = 1000;
    // How long after a flood (and after its session's end) the memory figures are taken; 0 skips
    // them, for runs that compare rates only.
    int settle = 20;
    int rest = 10;    // seconds each server rests after its start before its rest figures
    int window = 10;  // seconds over which its threads' wake-ups are counted
    std::vector<Build> builds{{"velkd", ""}};
    std::string ttyd;
    bench::SlowViewerOptions slow;
};

constexpr const char* kUsage =
    "usage: velk_bench_terminal_servers [--steps rest,scale,flood,echo] [--systems velkd,tmux,ttyd,bare] [--runs N]\n"
    "         [--velkd [NAME=]PATH[,[NAME=]PATH...]] [--ttyd PATH]\n"
    "         rest:  [--rest SECONDS] [--window SECONDS]\n"
    "         scale: [--sessions 1,1000,10000] [--echo KEYS]\n"
    "         flood: [--mb MB] [--shapes z,lines] [--viewers 1,100] [--settle SECONDS]\n"
    "         echo:  [--loads quiet,busy,pinned,flood,sessions] [--keys KEYS] [--turn KEYS]\n"
    "                [--floods SESSIONS] [--flood-mb MB]\n"
    "         stall: [--mb MB] [--fit-mb MB] [--settle SECONDS] (not run unless named)\n"
    "         slow:  [--slow-rates 200000,2000000] [--slow-mb-s MB] [--slow-secs SECONDS] (not run unless named)\n"
    "  Several velkd builds are measured by turns in every run (the order alternates between runs),\n"
    "  each beside ttyd in the same round. busy: one CPU-bound loop per processor, free to move;\n"
    "  pinned: the same loops, one pinned to each processor. --turn: keystrokes typed into one server\n"
    "  (velkd, ttyd, a bare terminal) at its own pace before the next one's turn.\n";

[[noreturn]] void usage_exit(const std::string& why) {
    if (!why.empty()) std::fprintf(stderr, "%s\n", why.c_str());
    std::fputs(kUsage, stderr);
    std::exit(2);
}

template <typename T>
std::vector<T> list_of(const std::string& text) {
    std::vector<T> out;
    std::stringstream ss(text);
    for (std::string item; std::getline(ss, item, ',');) {
        if constexpr (std::is_same_v<T, int>)
            out.push_back(std::stoi(item));
        else if constexpr (std::is_same_v<T, double>)
            out.push_back(std::stod(item));
        else
            out.push_back(item);
    }
    return out;
}

std::vector<Build> builds_of(const std::string& text) {
    std::vector<Build> out;
    const auto items = list_of<std::string>(text);
    for (const auto& item : items) {
        const auto eq = item.find('=');
        if (eq != std::string::npos)
            out.push_back({item.substr(0, eq), item.substr(eq + 1)});
        else
            out.push_back({items.size() == 1 ? "velkd" : "velkd" + std::to_string(out.size() + 1), item});
    }
    return out;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i += 2) {
        const std::string k = argv[i];
        if (i + 1 >= argc) usage_exit(k == "--help" || k == "-h" ? "" : "missing value for " + k);
        const std::string v = argv[i + 1];
        try {
            if (k == "--sessions")
                o.sessions = list_of<int>(v);
            else if (k == "--systems")
                o.systems = list_of<std::string>(v);
            else if (k == "--steps")
                o.steps = list_of<std::string>(v);
            else if (k == "--mb")
                o.mb = std::stoul(v);
            else if (k == "--fit-mb")
                o.fit_mb = std::stoul(v);
            else if (k == "--viewers")
                o.viewers = list_of<int>(v);
            else if (k == "--shapes")
                o.shapes = list_of<std::string>(v);
            else if (k == "--runs")
                o.runs = std::stoi(v);
            else if (k == "--echo")
                o.echo = std::stoi(v);
            else if (k == "--floods")
                o.floods = std::stoi(v);
            else if (k == "--flood-mb")
                o.flood_mb = std::stoul(v);
            else if (k == "--loads")
                o.loads = list_of<std::string>(v);
            else if (k == "--keys")
                o.keys = std::stoi(v);
            else if (k == "--turn")
                o.turn = std::stoi(v);
            else if (k == "--settle")
                o.settle = std::stoi(v);
            else if (k == "--rest")
                o.rest = std::stoi(v);
            else if (k == "--window")
                o.window = std::stoi(v);
            else if (k == "--velkd")
                o.builds = builds_of(v);
            else if (k == "--ttyd")
                o.ttyd = v;
            else if (k == "--slow-rates")
                o.slow.rates = list_of<double>(v);
            else if (k == "--slow-mb-s")
                o.slow.program_mb_s = std::stod(v);
            else if (k == "--slow-secs")
                o.slow.secs = std::stoi(v);
            else
                usage_exit(k == "--help" || k == "-h" ? "" : "unknown option " + k);
        } catch (const std::logic_error&) {
            usage_exit("bad value for " + k + ": " + v);
        }
    }
    for (const auto& load : o.loads)
        if (load != "quiet" && load != "busy" && load != "pinned" && load != "flood" && load != "sessions")
            usage_exit("unknown load " + load);
    for (const auto& step : o.steps)
        if (step != "rest" && step != "scale" && step != "flood" && step != "echo" && step != "stall" && step != "slow")
            usage_exit("unknown step " + step);
    if (o.builds.empty() || o.runs < 1 || o.keys < 1 || o.turn < 1 || o.rest < 0 || o.window < 1) usage_exit("");
    if (o.ttyd.empty()) {
        o.ttyd = "ttyd";
        for (const char* candidate : {"../shared/tools/ttyd", "../../shared/tools/ttyd", "/work/shared/tools/ttyd"})
            if (std::filesystem::exists(candidate)) o.ttyd = candidate;
    }
    return o;
}

// The builds in the order of run `run`: as given in even runs, the other way round in odd ones,
// so neither build is always measured first.
std::vector<const Build*> builds_in_turn(const Options& o, int run) {
    std::vector<const Build*> out;
    for (const auto& b : o.builds) out.push_back(&b);
    if (run % 2 == 1) std::reverse(out.begin(), out.end());
    return out;
}

bool has(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The machine-wide limits this run needs, raised for the run only.
class RunLimits {
public:
    explicit RunLimits(int sessions) {
        // A ttyd client holds a socket here: one descriptor per session and some.
        const rlim_t files = static_cast<rlim_t>(4 * sessions + 4096);
        rlimit lim{};
        ::getrlimit(RLIMIT_NOFILE, &lim);
        if (lim.rlim_cur < files) {
            rlimit want{files, std::max(files, lim.rlim_max)};
            if (::setrlimit(RLIMIT_NOFILE, &want) != 0)
                std::printf("note: cannot raise the descriptor limit to %lu\n", files);
        }
        // Every server's sessions are terminals; other users of the machine keep the room they had.
        std::ifstream max_in("/proc/sys/kernel/pty/max"), nr_in("/proc/sys/kernel/pty/nr");
        long max = 0, nr = 0;
        max_in >> max;
        nr_in >> nr;
        if (max > 0 && max - nr < sessions + 1024) {
            old_pty_max_ = max;
            std::ofstream("/proc/sys/kernel/pty/max") << (max + sessions + 1024);
        }
    }
    ~RunLimits() {
        if (old_pty_max_ > 0) std::ofstream("/proc/sys/kernel/pty/max") << old_pty_max_;
    }

private:
    long old_pty_max_ = 0;
};

// velkd with a token for the benchmark's clients; sessions made over one client connection. A
// session is made once its `session_created` arrives.
class VelkdServer : public TerminalServer {
public:
    explicit VelkdServer(const std::string& binary) {
        VelkdProcess::Options options;
        options.extra_config = "token = \"" + kToken + "\"\n";
        options.env["SPDLOG_LEVEL"] = "warn";
        options.binary = binary;
        process_.emplace(dir_.path(), options);
        process_->start();
        if (!process_->wait_healthy()) throw std::runtime_error("velkd did not start");
        owner_ = std::make_unique<RawWs>(process_->port());
        owner_->authenticate(kToken, "bench");
    }
    std::string name() const override { return "velkd"; }
    int pid() const override { return process_->pid(); }
    int port() const { return process_->port(); }
    std::string work() const { return dir_.path().string(); }
    VelkdProcess& process() { return *process_; }

    void add_session() override {
        const std::string name = "s" + std::to_string(ids_.size());
        owner_->send_text(R"({"type":"new_session","working_dir":")" + work() +
                          R"(","mode":"pty","command":"/bin/sh","name":")" + name + R"("})");
        auto created = owner_->wait_text("\"name\":\"" + name + "\"");
        if (!created) throw std::runtime_error("no session_created for " + name);
        ids_.push_back(created->substr(created->find("\"id\":\"") + 6, 36));
    }
    std::optional<double> list_ms() override {
        const auto t0 = Clock::now();
        owner_->send_text(R"({"type":"list_sessions"})");
        if (!owner_->wait_text("\"session_list\"")) return std::nullopt;
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    std::vector<double> echo(int samples) override {
        VelkdEchoClient c(port(), ids_.back());
        std::vector<double> us;
        for (int i = 0; i < samples; ++i) {
            auto rtt = c.sample(i);
            if (!rtt) break;
            us.push_back(*rtt);
        }
        return us;
    }

private:
    TempDir dir_;
    std::optional<VelkdProcess> process_;
    std::unique_ptr<RawWs> owner_;
    std::vector<std::string> ids_;
};

// The servers a step runs, by name: each velkd build under its own.
std::vector<std::string> server_names(const Options& o) {
    std::vector<std::string> out;
    for (const auto& system : o.systems) {
        if (system != "velkd")
            out.push_back(system);
        else
            for (const auto& b : o.builds) out.push_back(b.name);
    }
    return out;
}

std::unique_ptr<TerminalServer> make_server(const std::string& name, const Options& o,
                                            const std::filesystem::path& dir) {
    if (name == "tmux") return std::make_unique<TmuxServer>(dir);
    if (name == "ttyd") return std::make_unique<TtydServer>(o.ttyd);
    for (const auto& b : o.builds)
        if (b.name == name) return std::make_unique<VelkdServer>(b.path);
    throw std::runtime_error("unknown system " + name);
}

struct Figures {
    long threads = 0, rss_kib = 0, fds = 0;
};
Figures figures(int pid) { return {thread_count(pid), status_kib(pid, "VmRSS:"), descriptor_count(pid)}; }

// Waits until the server's CPU time stops moving (its shells have printed their prompts).
void settle(int pid) {
    double last = cpu_seconds(pid);
    for (int i = 0; i < 60; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double now = cpu_seconds(pid);
        if (now - last < 0.01) return;
        last = now;
    }
}

// ---- at rest

void print_rest(const std::string& name, const RestFigures& f) {
    std::printf("%-14s %7.1f ms %7ld %9.1f %8.1f %9.2f %10.3f   %s\n", name.c_str(), f.start_ms, f.threads,
                f.rss_kib / 1024.0, f.anon_kib / 1024.0, f.wakes_per_s, f.cpu_ms_per_s,
                thread_use_text(f.use, f.secs).c_str());
}

// velkd with a [cluster] table and no members, beside velkd without one.
constexpr const char* kClustered = " [cluster]";

// Each server started with nothing open, timed to its first answer, then left at rest: after
// --rest seconds, its threads, RSS and wake-ups over --window seconds.
void rest_step(const Options& o) {
    std::printf(
        "\nAt rest with nothing open: start-up to the first answer (velkd: 200 on /health; ttyd: its page; tmux: "
        "start-server), then after %d s at rest, over %d s (load %s)\n",
        o.rest, o.window, load_average().c_str());
    std::printf("%-14s %10s %7s %9s %8s %9s %10s   %s\n", "", "start", "threads", "RSS MB", "anon MB", "wakes/s",
                "CPU ms/s", "threads that woke or ran: name xcount wakes/s CPU ms");
    std::map<std::string, std::vector<RestFigures>> all;
    for (int run = 0; run < o.runs; ++run) {
        std::vector<std::string> order;
        if (has(o.systems, "velkd"))
            for (const Build* b : builds_in_turn(o, run)) {
                order.push_back(b->name);
                order.push_back(b->name + kClustered);
            }
        for (const char* other : {"ttyd", "tmux"})
            if (has(o.systems, other)) order.push_back(other);
        for (const auto& name : order) {
            try {
                RestFigures f;
                if (name == "ttyd")
                    f = ttyd_at_rest(o.ttyd, o.rest, o.window);
                else if (name == "tmux")
                    f = tmux_at_rest(o.rest, o.window);
                else
                    for (const auto& b : o.builds)
                        if (name.rfind(b.name, 0) == 0 && (name.size() == b.name.size() || name == b.name + kClustered))
                            f = velkd_at_rest(b.path, o.rest, o.window, name != b.name);
                print_rest(name, f);
                all[name].push_back(std::move(f));
            } catch (const std::exception& e) {
                std::printf("%-14s failed: %s\n", name.c_str(), e.what());
            }
        }
    }
    if (o.runs < 2) return;
    std::printf("medians over %d runs (load %s):\n", o.runs, load_average().c_str());
    auto med = [&](const std::string& name, auto field) {
        std::vector<double> v;
        for (const auto& f : all[name]) v.push_back(field(f));
        return median(v);
    };
    for (const auto& [name, runs] : all) {
        std::printf("%-14s %7.1f ms %7.0f %9.1f %8.1f %9.2f %10.3f", name.c_str(),
                    med(name, [](auto& f) { return f.start_ms; }),
                    med(name, [](auto& f) { return static_cast<double>(f.threads); }),
                    med(name, [](auto& f) { return f.rss_kib / 1024.0; }),
                    med(name, [](auto& f) { return f.anon_kib / 1024.0; }),
                    med(name, [](auto& f) { return f.wakes_per_s; }),
                    med(name, [](auto& f) { return f.cpu_ms_per_s; }));
        for (const char* anchor : {"ttyd", "tmux"})
            if (name != anchor && all.count(anchor))
                std::printf("   against %s: start %.2fx, RSS %.2fx", anchor,
                            ratio(med(name, [](auto& f) { return f.start_ms; }),
                                  med(anchor, [](auto& f) { return f.start_ms; })),
                            ratio(med(name, [](auto& f) { return f.rss_kib * 1.0; }),
                                  med(anchor, [](auto& f) { return f.rss_kib * 1.0; })));
        std::printf("\n");
    }
}

constexpr std::size_t kMadeBlock = 1000;

void scale_step(const Options& o) {
    for (int n : o.sessions) {
        RunLimits limits(n);
        std::printf("\n%d session%s of /bin/sh, made one after another (load %s)\n", n, n == 1 ? "" : "s",
                    load_average().c_str());
        std::printf("%-6s %-30s %-14s %-28s %-11s %-9s %-9s %-24s\n", "", "made in ms (p50/p99, CPU)", "threads",
                    "RSS MB (per session)", "fds/session", "list ms", "idle CPU", "echo us (p50/p99/max)");
        std::map<std::string, double> kb_per_session;
        for (const auto& system : server_names(o)) {
            TempDir dir;
            try {
                auto server = make_server(system, o, dir.path());
                settle(server->pid());
                const Figures idle = figures(server->pid());
                std::vector<double> made;
                std::string stopped;
                const double made_cpu0 = cpu_seconds(server->pid());
                for (int i = 0; i < n; ++i) {
                    const auto t0 = Clock::now();
                    try {
                        server->add_session();
                    } catch (const std::exception& e) {
                        stopped = " (stopped after " + std::to_string(i) + ": " + e.what() + ")";
                        break;
                    }
                    made.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                }
                const auto count = static_cast<double>(std::max<std::size_t>(made.size(), 1));
                const double made_cpu_ms = (cpu_seconds(server->pid()) - made_cpu0) * 1000 / count;
                settle(server->pid());
                const Figures at = figures(server->pid());
                std::vector<double> lists;
                for (int i = 0; i < 5; ++i)
                    if (auto ms = server->list_ms()) lists.push_back(*ms);
                const double cpu0 = cpu_seconds(server->pid());
                std::this_thread::sleep_for(std::chrono::seconds(10));
                const double idle_cpu = (cpu_seconds(server->pid()) - cpu0) / 10 * 100;
                auto echo = made.empty() ? std::vector<double>{} : server->echo(o.echo);
                char list_text[32] = "-";
                if (!lists.empty()) std::snprintf(list_text, sizeof list_text, "%.1f", percentile(lists, 0.5));
                std::printf(
                    "%-6s %7.3f / %-7.3f (%5.3f CPU) %5ld -> %-6ld %6.1f -> %-7.1f (%5.1f KB) %8.2f    %-9s %6.2f %%  "
                    "%5.0f / %5.0f / %-6.0f%s\n",
                    system.c_str(), percentile(made, 0.5), percentile(made, 0.99), made_cpu_ms, idle.threads,
                    at.threads, idle.rss_kib / 1024.0, at.rss_kib / 1024.0,
                    static_cast<double>(at.rss_kib - idle.rss_kib) / count,
                    static_cast<double>(at.fds - idle.fds) / count, list_text, idle_cpu, percentile(echo, 0.5),
                    percentile(echo, 0.99), echo.empty() ? 0 : *std::max_element(echo.begin(), echo.end()),
                    stopped.c_str());
                kb_per_session[system] = static_cast<double>(at.rss_kib - idle.rss_kib) / count;
                // What grows with the number of sessions shows between the first and the last made.
                if (made.size() >= 2 * kMadeBlock)
                    std::printf("%-6s made in ms, p50 of the first and the last %zu: %.3f / %.3f\n", "", kMadeBlock,
                                percentile({made.begin(), made.begin() + kMadeBlock}, 0.5),
                                percentile({made.end() - kMadeBlock, made.end()}, 0.5));
            } catch (const std::exception& e) {
                std::printf("%-6s failed: %s\n", system.c_str(), e.what());
            }
        }
        // Each other server's memory per idle session against tmux's, one server for every pane.
        if (auto tmux = kb_per_session.find("tmux"); tmux != kb_per_session.end() && tmux->second > 0)
            for (const auto& [system, kb] : kb_per_session)
                if (system != "tmux")
                    std::printf("%-6s RSS per idle session %.1f KB against tmux's %.1f KB: %.2fx (load %s)\n",
                                system.c_str(), kb, tmux->second, kb / tmux->second, load_average().c_str());
    }
}

// ---- flood

struct Stored {
    std::uint64_t z = 0;
    std::uint64_t rows = 0;
};

// What velkd's database holds of a session's output.
Stored stored_output(const std::filesystem::path& data_dir, const std::string& id) {
    Stored out;
    for (auto& entry : std::filesystem::recursive_directory_iterator(data_dir)) {
        if (entry.path().extension() != ".sqlite3") continue;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(entry.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT line FROM session_output WHERE session_id = ?1", -1, &st, nullptr) ==
                SQLITE_OK) {
                sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
                while (sqlite3_step(st) == SQLITE_ROW) {
                    auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(st, 0));
                    if (p) out.z += count_z(p, static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
                    ++out.rows;
                }
            }
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
    }
    return out;
}

// Waits until the store stops growing (the capture stores in batches on a tick).
Stored stored_when_quiet(const std::filesystem::path& data_dir, const std::string& id) {
    Stored st = stored_output(data_dir, id);
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        auto next = stored_output(data_dir, id);
        if (next.rows == st.rows && i >= 5) break;
        st = next;
    }
    return st;
}

// A client that comes back after the flood: from the start it is told to resync; from 64 chunks
// before the end it gets them replayed. Returns the chunks and bytes replayed, and whether they
// were the last 64, in order.
std::string replay_check(int port, const std::string& id) {
    RawWs first(port);
    first.authenticate(kToken, "late");
    first.send_text(R"({"type":"subscribe_output","session_id":")" + id + R"(","from_seq":1})");
    auto resync = first.wait_text("\"resync_required\"", std::chrono::seconds(10));
    if (!resync) return "no resync";
    const auto at = resync->find("\"last_seq\":");
    const std::uint64_t last = std::stoull(resync->substr(at + 11));
    RawWs again(port);
    again.authenticate(kToken, "late");
    std::uint64_t expect = last - 63, bytes = 0, chunks = 0;
    bool ordered = true;
    again.parser.on_binary = [&](std::string_view piece, bool first_piece, bool) {
        if (first_piece && piece.size() >= 25) {
            std::uint64_t seq = 0;
            for (int i = 17; i < 25; ++i) seq = (seq << 8) | static_cast<unsigned char>(piece[i]);
            // Merged chunks carry the last sequence number of the frame.
            if (seq < expect) ordered = false;
            expect = seq + 1;
            ++chunks;
            piece.remove_prefix(25);
        }
        bytes += piece.size();
    };
    again.send_text(R"({"type":"subscribe_output","session_id":")" + id + R"(","from_seq":)" +
                    std::to_string(last - 64) + "}");
    const auto until = Clock::now() + std::chrono::seconds(10);
    char buf[65536];
    while (expect <= last && Clock::now() < until) {
        pollfd p{again.fd(), POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(again.fd(), buf, sizeof buf, 0);
        if (n <= 0) break;
        again.parser.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    char text[160];
    std::snprintf(text, sizeof text, "resync at seq %llu, then the last 64 chunks replayed in %llu frames, %.1f KB, %s",
                  static_cast<unsigned long long>(last), static_cast<unsigned long long>(chunks), bytes / 1024.0,
                  ordered && expect > last ? "in order" : "NOT in order or short");
    return text;
}

struct FloodFigures {
    double rate = 0, slowest = 0, delivered = 0, cpu_per_gb = 0, peak_over_idle_mb = 0, after_20s = 0;
    double anon_after_mb = 0;  // heap and stacks 20 s after, over idle (what the server still holds)
    double ended_20s = 0;      // RSS 20 s after the flooding session ended, against idle
    double ended_peak_mb = 0;  // the peak over RSS at its end, while it was being removed
    // The session's whole life, made, flooded and ended (until the server is quiet after each),
    // per GB flooded; and the part of it that its end took.
    double life_cpu_per_gb = 0, end_cpu_ms = 0;
    std::string end_threads;  // which threads its end ran on
    // Which threads it was made and flooded on, its output stored included (threads that ended
    // meanwhile, such as idle pool threads, are not among them).
    std::string life_threads;
};

std::string life_text(const FloodFigures& f) {
    char text[400];
    std::snprintf(text, sizeof text,
                  "\n%-22s its life (made, flooded, ended) %.2f CPU-s/GB, its end %.0f ms of CPU%s%s", "",
                  f.life_cpu_per_gb, f.end_cpu_ms, f.end_threads.empty() ? "" : ": ", f.end_threads.c_str());
    std::string out = text;
    if (!f.life_threads.empty())
        out += "\n" + std::string(23, ' ') + "made and flooded on (threads still there after): " + f.life_threads;
    return out;
}

void print_flood(const std::string& what, const FloodFigures& f, const std::string& extra = {}) {
    std::printf(
        "%-22s %7.1f MB/s (slowest %6.1f)  delivered >= %.4f  %5.2f CPU-s/GB  peak +%6.1f MB  20 s after %.2fx idle "
        "(anon +%.1f MB), 20 s after its end %.2fx (peak at its end +%.1f MB)%s\n",
        what.c_str(), f.rate, f.slowest, f.delivered, f.cpu_per_gb, f.peak_over_idle_mb, f.after_20s, f.anon_after_mb,
        f.ended_20s, f.ended_peak_mb, extra.c_str());
}

// RSS 20 s after `from` against idle, and the anonymous memory held then over idle.
void settle_after(const Options& o, int pid, long idle_kib, long idle_anon_kib, Clock::time_point from,
                  FloodFigures& f) {
    std::this_thread::sleep_until(from + std::chrono::seconds(o.settle));
    f.after_20s = static_cast<double>(status_kib(pid, "VmRSS:")) / static_cast<double>(idle_kib);
    f.anon_after_mb = static_cast<double>(status_kib(pid, "RssAnon:") - idle_anon_kib) / 1024.0;
}

FloodFigures velkd_flood(const Options& o, const Build& build, FloodShape shape, int viewers, double& one_viewer_rate) {
    VelkdServer server(build.path);
    const std::size_t bytes = o.mb * 1000 * 1000;
    const int threads = usable_cpus();
    {
        // A small flood of another session first: the pages of code the path takes once are
        // then in the idle figure, not counted to the flood.
        Session warm = new_shell(server.port(), server.work());
        flood(server.port(), warm, 1, 1000 * 1000, threads, false);
        kill_session(warm);
    }
    const double life0 = cpu_seconds(server.pid());
    const auto life_before = read_threads(server.pid());
    const auto made = Clock::now();
    Session s = new_shell(server.port(), server.work());
    settle(server.pid());
    const int pid = server.pid();
    const long idle = status_kib(pid, "VmRSS:"), idle_anon = status_kib(pid, "RssAnon:");
    reset_peak_rss(pid);
    const double cpu0 = cpu_seconds(pid);
    auto r = flood(server.port(), s, viewers, bytes, threads, false, "127.0.0.1", shape);
    const double cpu = cpu_seconds(pid) - cpu0;
    const long peak = status_kib(pid, "VmHWM:");
    const auto ended = Clock::now();
    FloodFigures f;
    f.rate = median(r.mb_s);
    f.slowest = *std::min_element(r.mb_s.begin(), r.mb_s.end());
    f.delivered = *std::min_element(r.delivered.begin(), r.delivered.end());
    f.cpu_per_gb = cpu / (static_cast<double>(bytes) / 1e9);
    f.peak_over_idle_mb = static_cast<double>(peak - idle) / 1024.0;
    // What is left of its work (the store) is done.
    settle(pid);
    const double flooded = cpu_seconds(pid) - life0;
    const std::string life_threads = thread_use_text(thread_use(life_before, read_threads(pid)),
                                                     std::chrono::duration<double>(Clock::now() - made).count(), 6);
    std::string extra;
    if (viewers == 1) {
        one_viewer_rate = f.rate;
        auto st = stored_when_quiet(server.process().data_dir(), s.id);
        char text[200];
        std::snprintf(text, sizeof text, "\n%-22s history stored %.1f MB in %llu lines; %s", "", st.z / 1e6,
                      static_cast<unsigned long long>(st.rows), replay_check(server.port(), s.id).c_str());
        extra = text;
    } else if (one_viewer_rate > 0) {
        char text[64];
        std::snprintf(text, sizeof text, "  (%.2fx the one-viewer rate)", f.rate / one_viewer_rate);
        extra = text;
    }
    settle_after(o, pid, idle, idle_anon, ended, f);
    // Idle was measured with the session there: what the daemon keeps once it is gone again.
    const long before_end = status_kib(pid, "VmRSS:");
    reset_peak_rss(pid);
    const auto end_before = read_threads(pid);
    const double end0 = cpu_seconds(pid);
    kill_session(s);
    const auto killed = Clock::now();
    settle(pid);
    f.end_cpu_ms = (cpu_seconds(pid) - end0) * 1000;
    f.end_threads = thread_use_text(thread_use(end_before, read_threads(pid)),
                                    std::chrono::duration<double>(Clock::now() - killed).count(), 6);
    f.life_cpu_per_gb = (flooded + f.end_cpu_ms / 1000) / (static_cast<double>(bytes) / 1e9);
    f.life_threads = life_threads;
    std::this_thread::sleep_until(killed + std::chrono::seconds(o.settle));
    f.ended_20s = static_cast<double>(status_kib(pid, "VmRSS:")) / static_cast<double>(idle);
    f.ended_peak_mb = static_cast<double>(status_kib(pid, "VmHWM:") - before_end) / 1024.0;
    print_flood(build.name + " " + std::to_string(viewers) + " viewer" + (viewers == 1 ? "" : "s"), f,
                extra + life_text(f));
    return f;
}

FloodFigures ttyd_flood(const Options& o, FloodShape shape) {
    TtydServer server(o.ttyd);
    std::string tail;
    bool done = false;
    auto watch_end = [&](std::string_view piece) {
        tail = tail + std::string(piece.substr(piece.size() > 16 ? piece.size() - 16 : 0));
        if (tail.size() > 32) tail.erase(0, tail.size() - 32);
        if (tail.find(kEndMarker) != std::string::npos) done = true;
    };
    {
        // As for velkd: a small flood first, in a terminal of its own.
        auto warm = TtydServer::open_client(server.port());
        warm->parser.on_binary = [&](std::string_view piece, bool first, bool) {
            if (first && !piece.empty()) piece.remove_prefix(1);
            watch_end(piece);
        };
        TtydServer::type(*warm, flood_command(1000 * 1000, false) + "\n");
        TtydServer::read_until(
            *warm, [&] { return done; }, std::chrono::seconds(60));
    }
    settle(server.pid());
    const int pid = server.pid();
    const double life0 = cpu_seconds(pid);
    auto ws = TtydServer::open_client(server.port());
    settle(pid);
    const std::size_t bytes = o.mb * 1000 * 1000;
    const long idle = status_kib(pid, "VmRSS:"), idle_anon = status_kib(pid, "RssAnon:");
    std::uint64_t z = 0;
    tail.clear();
    done = false;
    ws->parser.on_binary = [&](std::string_view piece, bool first, bool) {
        if (first && !piece.empty()) piece.remove_prefix(1);
        z += count_z(piece.data(), piece.size());
        watch_end(piece);
    };
    reset_peak_rss(pid);
    const double cpu0 = cpu_seconds(pid);
    const auto start = Clock::now();
    TtydServer::type(*ws, flood_command(bytes, false, shape) + "\n");
    TtydServer::read_until(
        *ws, [&] { return done; }, std::chrono::seconds(600));
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpu_seconds(pid) - cpu0;
    FloodFigures f;
    f.rate = f.slowest = static_cast<double>(z) / secs / 1e6;
    f.delivered = static_cast<double>(z) / static_cast<double>(flood_z(bytes, shape));
    f.cpu_per_gb = cpu / (static_cast<double>(bytes) / 1e9);
    f.peak_over_idle_mb = static_cast<double>(status_kib(pid, "VmHWM:") - idle) / 1024.0;
    settle(pid);
    const double flooded = cpu_seconds(pid) - life0;
    settle_after(o, pid, idle, idle_anon, Clock::now(), f);
    const long before_end = status_kib(pid, "VmRSS:");
    reset_peak_rss(pid);
    const double end0 = cpu_seconds(pid);
    ws.reset();
    const auto closed = Clock::now();
    settle(pid);
    f.end_cpu_ms = (cpu_seconds(pid) - end0) * 1000;
    f.life_cpu_per_gb = (flooded + f.end_cpu_ms / 1000) / (static_cast<double>(bytes) / 1e9);
    std::this_thread::sleep_until(closed + std::chrono::seconds(o.settle));
    f.ended_20s = static_cast<double>(status_kib(pid, "VmRSS:")) / static_cast<double>(idle);
    f.ended_peak_mb = static_cast<double>(status_kib(pid, "VmHWM:") - before_end) / 1024.0;
    print_flood("ttyd  1 viewer", f, life_text(f));
    return f;
}

void flood_step(const Options& o) {
    const std::size_t bytes = o.mb * 1000 * 1000;
    for (const auto& shape_name : o.shapes) {
        const FloodShape shape = shape_name == "lines" ? FloodShape::lines : FloodShape::z;
        std::printf("\nOne session printing %zu MB of %s (load %s)\n", o.mb,
                    shape == FloodShape::z ? "Z without newlines" : "78-byte lines", load_average().c_str());
        // By build and viewers, one a run; the drain and ttyd once a run. CPU per GB is the
        // server's own user and system time over its flood, from /proc.
        std::map<std::string, std::map<int, std::vector<FloodFigures>>> velkd;
        std::vector<double> drains;
        std::vector<FloodFigures> ttyd;
        for (int run = 0; run < o.runs; ++run) {
            drains.push_back(pty_drain_mb_s(bytes, false, shape));
            std::printf("%-22s %7.1f MB/s (the same bytes read straight from a terminal, no server)\n", "raw PTY drain",
                        drains.back());
            if (has(o.systems, "velkd"))
                for (const Build* build : builds_in_turn(o, run)) {
                    double one_viewer_rate = 0;
                    for (int v : o.viewers)
                        velkd[build->name][v].push_back(velkd_flood(o, *build, shape, v, one_viewer_rate));
                }
            if (has(o.systems, "ttyd")) ttyd.push_back(ttyd_flood(o, shape));
            for (const auto& build : o.builds) {
                auto one = velkd[build.name].find(1);
                if (one == velkd[build.name].end() || one->second.empty()) continue;
                const FloodFigures& v = one->second.back();
                std::printf("%-22s %s %.2fx the raw drain at %.2f CPU-s/GB", "one viewer", build.name.c_str(),
                            v.rate / drains.back(), v.cpu_per_gb);
                if (!ttyd.empty())
                    std::printf(
                        "; ttyd %.2fx at %.2f CPU-s/GB; %s %.2fx ttyd's rate, %.2fx its CPU per GB; a session's "
                        "life %.2f against ttyd's %.2f CPU-s/GB (%.2fx)",
                        ttyd.back().rate / drains.back(), ttyd.back().cpu_per_gb, build.name.c_str(),
                        v.rate / ttyd.back().rate, ratio(v.cpu_per_gb, ttyd.back().cpu_per_gb), v.life_cpu_per_gb,
                        ttyd.back().life_cpu_per_gb, ratio(v.life_cpu_per_gb, ttyd.back().life_cpu_per_gb));
                std::printf("\n");
            }
        }
        // On a shared machine the rates of one run swing with the load of the moment: the medians
        // of several runs compare more soundly. Ratios are the medians of each run's.
        if (o.runs < 2) continue;
        std::vector<double> ttyd_cpu, ttyd_rates, ttyd_life;
        for (const auto& t : ttyd) {
            ttyd_cpu.push_back(t.cpu_per_gb);
            ttyd_rates.push_back(t.rate);
            ttyd_life.push_back(t.life_cpu_per_gb);
        }
        std::printf("medians over %d runs: raw drain %.1f MB/s", o.runs, median(drains));
        if (!ttyd.empty())
            std::printf("; ttyd %.1f MB/s at %.2f CPU-s/GB, a session's life %.2f CPU-s/GB", median(ttyd_rates),
                        median(ttyd_cpu), median(ttyd_life));
        std::printf(" (load %s)\n", load_average().c_str());
        for (const auto& build : o.builds)
            for (const auto& [viewers, runs] : velkd[build.name]) {
                std::vector<double> rate, cpu, of_drain, of_ttyd_cpu, of_one, life, of_ttyd_life, end_ms;
                for (std::size_t i = 0; i < runs.size(); ++i) {
                    rate.push_back(runs[i].rate);
                    cpu.push_back(runs[i].cpu_per_gb);
                    life.push_back(runs[i].life_cpu_per_gb);
                    end_ms.push_back(runs[i].end_cpu_ms);
                    of_drain.push_back(runs[i].rate / drains[i]);
                    if (i < ttyd.size()) {
                        of_ttyd_cpu.push_back(ratio(runs[i].cpu_per_gb, ttyd[i].cpu_per_gb));
                        of_ttyd_life.push_back(ratio(runs[i].life_cpu_per_gb, ttyd[i].life_cpu_per_gb));
                    }
                    const auto& one = velkd[build.name][1];
                    if (i < one.size()) of_one.push_back(runs[i].rate / one[i].rate);
                }
                std::printf(
                    "  %-14s %3d viewer%s %7.1f MB/s each (%.2fx the drain, %.2fx one viewer) at %.2f CPU-s/GB (%.2fx "
                    "ttyd's); "
                    "a session's life %.2f CPU-s/GB (%.2fx ttyd's), its end %.0f ms\n",
                    build.name.c_str(), viewers, viewers == 1 ? " " : "s", median(rate), median(of_drain),
                    median(of_one), median(cpu), median(of_ttyd_cpu), median(life), median(of_ttyd_life),
                    median(end_ms));
            }
    }
}

// ---- a viewer that stops reading

// One run of a flood to clients on their schedules: the program's time (when the last client
// that reads all the while saw the end), the rate of the first such client, the smallest share
// of the flood any of them got, and the server's peak RSS over its idle.
struct StallRun {
    double program_secs = 0, reader_mb_s = 0, delivered = 1, peak_over_idle_mb = 0, ended_over_idle = 0;
    std::uint64_t lag_notices = 0;
};

void finish_run(std::vector<ScheduledClient>& clients, const std::vector<bool>& steady, std::size_t bytes,
                StallRun& r) {
    bool first = true;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        r.lag_notices += clients[i].lag_notices;
        if (!steady[i]) continue;
        const double secs = clients[i].done ? clients[i].done_secs : 1e9;
        r.program_secs = std::max(r.program_secs, secs);
        r.delivered = std::min(r.delivered, static_cast<double>(clients[i].z) / static_cast<double>(bytes));
        if (first) r.reader_mb_s = static_cast<double>(clients[i].z) / secs / 1e6;
        first = false;
    }
}

// velkd: one session, every client follows it.
StallRun velkd_stall_run(const Options& o, const Build& build, std::size_t bytes,
                         const std::vector<std::function<bool(double)>>& schedules) {
    VelkdServer server(build.path);
    {
        Session warm = new_shell(server.port(), server.work());
        flood(server.port(), warm, 1, 1000 * 1000, usable_cpus(), false);
        kill_session(warm);
    }
    settle(server.pid());
    const int pid = server.pid();
    const long idle = status_kib(pid, "VmRSS:");
    Session s = new_shell(server.port(), server.work());
    std::vector<ScheduledClient> clients;
    std::vector<bool> steady;
    for (const auto& when : schedules) {
        ScheduledClient c;
        c.ws = std::make_unique<RawWs>(server.port());
        c.ws->authenticate(kToken, "viewer");
        c.ws->send_text(R"({"type":"subscribe_output","session_id":")" + s.id + R"("})");
        if (!c.ws->wait_text("\"attached\"")) throw std::runtime_error("no attached");
        c.header = 25;
        c.reading = when;
        steady.push_back(when(1e6) && when(0) && when(0.7) && when(2.9));
        clients.push_back(std::move(c));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    reset_peak_rss(pid);
    read_on_schedules(
        clients, [&] { type(s, flood_command(bytes, false) + "\n"); }, 60 + static_cast<double>(bytes) / 5e6);
    StallRun r;
    r.peak_over_idle_mb = static_cast<double>(status_kib(pid, "VmHWM:") - idle) / 1024.0;
    finish_run(clients, steady, bytes, r);
    clients.clear();
    kill_session(s);
    std::this_thread::sleep_for(std::chrono::seconds(o.settle));
    r.ended_over_idle = static_cast<double>(status_kib(pid, "VmRSS:")) / static_cast<double>(idle);
    return r;
}

// ttyd: a terminal per client, each printing the flood.
StallRun ttyd_stall_run(const Options& o, std::size_t bytes,
                        const std::vector<std::function<bool(double)>>& schedules) {
    TtydServer server(o.ttyd);
    settle(server.pid());
    const int pid = server.pid();
    const long idle = status_kib(pid, "VmRSS:");
    std::vector<ScheduledClient> clients;
    std::vector<bool> steady;
    for (const auto& when : schedules) {
        ScheduledClient c;
        c.ws = TtydServer::open_client(server.port());
        c.header = 1;
        c.reading = when;
        steady.push_back(when(1e6) && when(0) && when(0.7) && when(2.9));
        clients.push_back(std::move(c));
    }
    settle(pid);
    reset_peak_rss(pid);
    read_on_schedules(
        clients,
        [&] {
            for (auto& c : clients) TtydServer::type(*c.ws, flood_command(bytes, false) + "\n");
        },
        60 + static_cast<double>(bytes) / 5e6);
    StallRun r;
    r.peak_over_idle_mb = static_cast<double>(status_kib(pid, "VmHWM:") - idle) / 1024.0;
    finish_run(clients, steady, bytes, r);
    clients.clear();
    std::this_thread::sleep_for(std::chrono::seconds(o.settle));
    r.ended_over_idle = static_cast<double>(status_kib(pid, "VmRSS:")) / static_cast<double>(idle);
    return r;
}

void print_stall(const std::string& what, const StallRun& r) {
    std::printf(
        "%-34s program %6.2f s, steady viewer %7.1f MB/s, delivered >= %.4f, lag notices %llu, peak +%.1f MB, "
        "%.2fx idle RSS after its end\n",
        what.c_str(), r.program_secs, r.reader_mb_s, r.delivered, static_cast<unsigned long long>(r.lag_notices),
        r.peak_over_idle_mb, r.ended_over_idle);
}

// Shapes: 10 viewers, one of them stopped for 20 s, against all 10 reading; one viewer reading
// by fits (0.5 s on, 2.5 s off) beside one that reads all the while, against that one alone.
void stall_step(const Options& o) {
    const std::size_t bytes = o.mb * 1000 * 1000, fit_bytes = o.fit_mb * 1000 * 1000;
    std::vector<std::function<bool(double)>> ten(10, always_reading), ten_one_stopped = ten;
    ten_one_stopped[0] = stopped_for(20);
    const std::vector<std::function<bool(double)>> alone{always_reading}, with_fits{always_reading, by_fits(0.5, 2.5)};
    std::vector<std::string> names;
    for (const auto& b : o.builds) names.push_back(b.name);
    if (has(o.systems, "ttyd")) names.push_back("ttyd");
    for (int run = 0; run < o.runs; ++run) {
        std::printf(
            "\nA viewer that stops reading: %zu MB to 10 viewers, one stopped 20 s; %zu MB to a viewer "
            "beside one that reads by fits (load %s)\n",
            o.mb, o.fit_mb, load_average().c_str());
        for (const auto& name : names) {
            auto run_of = [&](std::size_t n, const std::vector<std::function<bool(double)>>& sched) {
                if (name == "ttyd") return ttyd_stall_run(o, n, sched);
                for (const auto& b : o.builds)
                    if (b.name == name) return velkd_stall_run(o, b, n, sched);
                throw std::runtime_error("unknown build " + name);
            };
            const auto all = run_of(bytes, ten);
            print_stall(name + " 10 reading", all);
            const auto stopped = run_of(bytes, ten_one_stopped);
            print_stall(name + " 10, one stopped 20 s", stopped);
            const auto one = run_of(fit_bytes, alone);
            print_stall(name + " 1 alone", one);
            const auto fits = run_of(fit_bytes, with_fits);
            print_stall(name + " 1 beside one by fits", fits);
            std::printf(
                "%-34s program time with a stopped viewer %.2fx without; the steady viewer's rate beside one "
                "by fits %.2fx alone\n",
                (name + " ratios").c_str(), stopped.program_secs / all.program_secs,
                fits.reader_mb_s / one.reader_mb_s);
        }
    }
}

// ---- a viewer on a slow link (slow_viewer.hpp)

void slow_step(const Options& o) {
    std::vector<std::pair<std::string, std::string>> velkds;
    if (has(o.systems, "velkd"))
        for (const auto& b : o.builds) velkds.emplace_back(b.name, b.path);
    auto slow = o.slow;
    slow.runs = o.runs;
    bench::slow_viewer_step(slow, velkds, has(o.systems, "ttyd") ? o.ttyd : "", has(o.systems, "tmux"));
}

// ---- echo under load

// How busy the processors this program may run on are, and the others, between two readings.
class ProcessorUse {
public:
    ProcessorUse() : first_(read()) {
        CPU_ZERO(&ours_);
        ::sched_getaffinity(0, sizeof ours_, &ours_);
    }
    // "ours 93 %, others 41 %" since construction.
    std::string since() const {
        const auto now = read();
        auto share = [&](bool mine) {
            double busy = 0, all = 0;
            for (std::size_t cpu = 0; cpu < now.size() && cpu < first_.size(); ++cpu) {
                if ((CPU_ISSET(cpu, &ours_) != 0) != mine) continue;
                busy += static_cast<double>(now[cpu].busy - first_[cpu].busy);
                all += static_cast<double>(now[cpu].all - first_[cpu].all);
            }
            return all > 0 ? 100 * busy / all : 0;
        };
        char text[64];
        std::snprintf(text, sizeof text, "ours %.0f %%, others %.0f %%", share(true), share(false));
        return text;
    }

private:
    struct Ticks {
        unsigned long long busy = 0, all = 0;
    };
    static std::vector<Ticks> read() {
        std::vector<Ticks> out;
        std::ifstream in("/proc/stat");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("cpu", 0) != 0 || line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[3])))
                continue;
            std::istringstream fields(line.substr(3));
            std::size_t cpu = 0;
            fields >> cpu;
            Ticks t;
            unsigned long long v = 0;
            for (int i = 0; i < 8 && fields >> v; ++i) {
                t.all += v;
                if (i != 3 && i != 4) t.busy += v;  // idle and iowait are not busy
            }
            if (out.size() <= cpu) out.resize(cpu + 1);
            out[cpu] = t;
        }
        return out;
    }
    cpu_set_t ours_{};
    std::vector<Ticks> first_;
};

// One busy loop per processor this program may run on, each in a session of its own at nice 0,
// as a build started from a terminal runs beside the servers: free to move between the
// processors, or each pinned to one of them (as a parallel build's jobs often end up).
class BusyLoops {
public:
    explicit BusyLoops(bool pinned) {
        cpu_set_t ours;
        CPU_ZERO(&ours);
        ::sched_getaffinity(0, sizeof ours, &ours);
        std::vector<int> cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &ours)) cpus.push_back(cpu);
        for (int cpu : cpus) {
            const pid_t pid = ::fork();
            if (pid < 0) throw std::runtime_error("fork failed");
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                ::setsid();
                ::setpriority(PRIO_PROCESS, 0, 0);
                if (pinned) {
                    cpu_set_t one;
                    CPU_ZERO(&one);
                    CPU_SET(cpu, &one);
                    ::sched_setaffinity(0, sizeof one, &one);
                }
                for (;;) __asm__ __volatile__("" ::: "memory");
            }
            pids_.push_back(pid);
        }
    }
    ~BusyLoops() {
        for (pid_t pid : pids_) end_process(pid);
    }

private:
    std::vector<pid_t> pids_;
};

// Clients that read a flood all the while, counting its bytes, on one epoll loop at the
// readers' priority of the flood step (clients on machines of their own).
class FloodViewers {
public:
    FloodViewers(std::vector<std::unique_ptr<RawWs>> clients, std::size_t header)
        : clients_(std::move(clients)), bytes_(clients_.size()) {
        for (std::size_t i = 0; i < clients_.size(); ++i) {
            clients_[i]->set_nonblocking();
            clients_[i]->parser.on_binary = [this, i, header](std::string_view piece, bool first, bool) {
                if (first) piece.remove_prefix(std::min(header, piece.size()));
                bytes_[i] += piece.size();
            };
        }
        loop_ = std::thread([this] { read(); });
    }
    ~FloodViewers() { stop(); }
    void stop() {
        stop_ = true;
        if (loop_.joinable()) loop_.join();
    }
    // Each viewer's MB/s since `from`.
    double median_rate(Clock::time_point from) {
        const double secs = std::chrono::duration<double>(Clock::now() - from).count();
        std::vector<double> rates;
        for (auto& b : bytes_) rates.push_back(static_cast<double>(b.load()) / secs / 1e6);
        return median(rates);
    }
    void reset() {
        for (auto& b : bytes_) b = 0;
    }
    // Viewers whose connection ended while they read.
    int dropped() const { return dropped_.load(); }
    std::vector<std::unique_ptr<RawWs>>& clients() { return clients_; }

private:
    void read() {
        if (::geteuid() == 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -10);
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        for (auto& c : clients_) {
            epoll_event e{EPOLLIN, {}};
            e.data.ptr = c.get();
            ::epoll_ctl(ep, EPOLL_CTL_ADD, c->fd(), &e);
        }
        std::vector<char> buf(1 << 18);
        epoll_event events[64];
        while (!stop_) {
            const int n = ::epoll_wait(ep, events, 64, 100);
            for (int k = 0; k < n; ++k) {
                auto* c = static_cast<RawWs*>(events[k].data.ptr);
                for (;;) {
                    const ssize_t got = ::recv(c->fd(), buf.data(), buf.size(), 0);
                    if (got > 0) {
                        try {
                            c->parser.feed(std::string_view(buf.data(), static_cast<std::size_t>(got)));
                            continue;
                        } catch (const std::exception&) {
                            // Its answer to a ping found the connection closed: the server dropped it.
                        }
                    } else if (got < 0 && errno == EINTR) {
                        continue;
                    } else if (got != 0 && errno == EAGAIN) {
                        break;
                    }
                    ::epoll_ctl(ep, EPOLL_CTL_DEL, c->fd(), nullptr);
                    ++dropped_;
                    break;
                }
            }
        }
        ::close(ep);
    }

    std::vector<std::unique_ptr<RawWs>> clients_;
    std::vector<std::atomic<std::uint64_t>> bytes_;
    std::atomic<int> dropped_{0};
    std::atomic<bool> stop_{false};
    std::thread loop_;
};

inline const std::string kEndlessFlood = "tr '\\000' '\\132' </dev/zero";

// Another session of the same velkd printing without end, followed by 10 viewers.
class VelkdFlood {
public:
    explicit VelkdFlood(VelkdTarget& server) : session_(new_shell(server.port(), server.work())) {
        std::vector<std::unique_ptr<RawWs>> clients;
        for (int i = 0; i < 10; ++i) {
            auto ws = std::make_unique<RawWs>(server.port());
            ws->authenticate(kToken, "viewer");
            ws->send_text(R"({"type":"subscribe_output","session_id":")" + session_.id + R"("})");
            if (!ws->wait_text("\"attached\"")) throw std::runtime_error("no attached");
            clients.push_back(std::move(ws));
        }
        viewers_.emplace(std::move(clients), 25);
        type(session_, kEndlessFlood + "\n");
    }
    ~VelkdFlood() {
        viewers_.reset();
        kill_session(session_);
    }
    FloodViewers& viewers() { return *viewers_; }

private:
    Session session_;
    std::optional<FloodViewers> viewers_;
};

// A second client of the same ttyd whose shell prints without end (ttyd gives every client a
// terminal of its own, so this is its flood beside the one typed into).
class TtydFlood {
public:
    explicit TtydFlood(TtydTarget& server) {
        std::vector<std::unique_ptr<RawWs>> clients;
        clients.push_back(TtydServer::open_client(server.port()));
        TtydServer::type(*clients.back(), kEndlessFlood + "\n");
        viewers_.emplace(std::move(clients), 1);
    }
    FloodViewers& viewers() { return *viewers_; }

private:
    std::optional<FloodViewers> viewers_;
};

// A run's echoes: percentiles, the worst, and where each slow one fell in the session.
struct EchoFigures {
    double p50 = 0, p99 = 0, p999 = 0, max = 0;
    std::vector<std::pair<std::size_t, double>> slow;  // index in the session, µs
};
constexpr double kSlowEchoUs = 2000;

EchoFigures echo_figures(const std::vector<double>& us) {
    EchoFigures f{percentile(us, 0.5),
                  percentile(us, 0.99),
                  percentile(us, 0.999),
                  us.empty() ? 0 : *std::max_element(us.begin(), us.end()),
                  {}};
    for (std::size_t i = 0; i < us.size(); ++i)
        if (us[i] > kSlowEchoUs) f.slow.emplace_back(i, us[i]);
    return f;
}

std::string slow_echoes(const EchoFigures& f) {
    std::string text = std::to_string(f.slow.size()) + " over 2 ms";
    for (std::size_t i = 0; i < f.slow.size(); ++i) {
        char item[48];
        std::snprintf(item, sizeof item, "%s%zu (%.1f)", i == 0 ? ": " : ", ", f.slow[i].first,
                      f.slow[i].second / 1000);
        text += item;
    }
    return text;
}

void print_echo_row(const std::string& load, const std::string& build, const EchoFigures& v, const EchoFigures& t,
                    const EchoFigures& m, std::size_t keys, const std::string& extra) {
    std::printf(
        "%-6s %-14s %5.0f / %5.0f / %6.0f / %6.0f   ttyd %5.0f / %5.0f / %6.0f / %6.0f   (%.2fx / %.2fx / %.2fx / "
        "%.2fx)   tmux %5.0f / %5.0f / %6.0f / %6.0f   (%.2fx / %.2fx)  %zu keys%s\n",
        load.c_str(), build.c_str(), v.p50, v.p99, v.p999, v.max, t.p50, t.p99, t.p999, t.max, ratio(v.p50, t.p50),
        ratio(v.p99, t.p99), ratio(v.p999, t.p999), ratio(v.max, t.max), m.p50, m.p99, m.p999, m.max,
        ratio(v.p50, m.p50), ratio(v.p99, m.p99), keys, extra.c_str());
}

// What the typing of one server cost it: its share of a processor over its turns and its
// processor time a keystroke.
struct KeyCost {
    double share = 0, us = 0;
};

// One load of the echo step: `keys` keystrokes into a fresh session of `build`, into ttyd, tmux
// and a bare terminal by turns, the load running beside them.
struct EchoRound {
    EchoFigures velkd, ttyd, tmux;
    KeyCost velkd_cost, ttyd_cost, tmux_cost;
};

std::string key_cost_text(const std::vector<TypingCost>& costs) {
    char text[320];
    std::snprintf(text, sizeof text,
                  "typing costs velkd %.1f %% of a processor, ttyd %.1f %% (%.2fx), tmux %.1f %% (%.2fx); a keystroke "
                  "velkd %.1f us, ttyd %.1f us (%.2fx), tmux %.1f us (%.2fx)",
                  100 * costs[0].share(), 100 * costs[1].share(), ratio(costs[0].share(), costs[1].share()),
                  100 * costs[2].share(), ratio(costs[0].share(), costs[2].share()), costs[0].us_per_key(),
                  costs[1].us_per_key(), ratio(costs[0].us_per_key(), costs[1].us_per_key()), costs[2].us_per_key(),
                  ratio(costs[0].us_per_key(), costs[2].us_per_key()));
    return text;
}

EchoRound echo_round(const Options& o, const Build& build, const std::string& load) {
    VelkdTarget velkd(build.path);
    TtydTarget ttyd(o.ttyd);
    TmuxTarget tmux;
    BarePtyTarget bare;
    std::optional<BusyLoops> busy;
    std::optional<VelkdFlood> velkd_flood;
    std::optional<TtydFlood> ttyd_flood;
    std::optional<SessionFloods> tmux_flood;
    if (load == "busy" || load == "pinned") {
        busy.emplace(load == "pinned");
    } else if (load == "flood") {
        velkd_flood.emplace(velkd);
        ttyd_flood.emplace(ttyd);
        tmux_flood.emplace(o.flood_mb);
        tmux_flood->tmux(tmux, 1);
    }
    // The loads reach their pace before the first keystroke.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (velkd_flood) {
        velkd_flood->viewers().reset();
        ttyd_flood->viewers().reset();
    }
    const ProcessorUse use;
    const auto from = Clock::now();
    std::vector<TypingCost> costs;
    const auto us = type_by_turns({&velkd, &ttyd, &tmux, &bare}, o.keys, o.turn, &costs);
    std::string extra = "; processors busy: " + use.since() + "; load " + load_average();
    if (velkd_flood) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "; flood per viewer velkd %.1f MB/s (10 viewers, %d dropped), ttyd %.1f MB/s (1, %d dropped)",
                      velkd_flood->viewers().median_rate(from), velkd_flood->viewers().dropped(),
                      ttyd_flood->viewers().median_rate(from), ttyd_flood->viewers().dropped());
        extra += text;
    }
    EchoRound r{echo_figures(us[0]),
                echo_figures(us[1]),
                echo_figures(us[2]),
                {costs[0].share(), costs[0].us_per_key()},
                {costs[1].share(), costs[1].us_per_key()},
                {costs[2].share(), costs[2].us_per_key()}};
    char floor[64];
    std::snprintf(floor, sizeof floor, "; bare pty %.0f / %.0f", percentile(us[3], 0.5), percentile(us[3], 0.99));
    print_echo_row(load, build.name, r.velkd, r.ttyd, r.tmux, std::min({us[0].size(), us[1].size(), us[2].size()}),
                   floor + extra);
    std::printf("%-6s %-14s velkd %s\n%-6s %-14s ttyd  %s\n%-6s %-14s tmux  %s\n", "", "", slow_echoes(r.velkd).c_str(),
                "", "", slow_echoes(r.ttyd).c_str(), "", "", slow_echoes(r.tmux).c_str());
    std::printf("%-6s %-14s %s; velkd's threads: %s\n", "", "", key_cost_text(costs).c_str(),
                thread_use_text(costs[0].use, costs[0].secs, 6).c_str());
    return r;
}

// One server's echoes quiet and beside the floods of the sessions load.
struct FloodedEcho {
    EchoFigures quiet, flooded;
};

// The sessions load: `target` typed into by turns with a bare terminal, quiet and then beside
// --floods sessions of its server flooding (made by `flood`), for each its echoes' tails and what
// the floods did to them.
FloodedEcho sessions_phase(const Options& o, EchoTarget& target, const std::string& label,
                           const std::function<void(SessionFloods&)>& flood) {
    BarePtyTarget bare;
    std::vector<TypingCost> quiet_costs;
    const auto quiet = type_by_turns({&target, &bare}, o.keys, o.turn, &quiet_costs);
    SessionFloods floods(o.flood_mb);
    flood(floods);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the floods reach their pace
    const ProcessorUse use;
    const auto flooded = type_by_turns({&target, &bare}, o.keys, o.turn);
    const auto q = echo_figures(quiet[0]), f = echo_figures(flooded[0]);
    std::printf(
        "%-8s %-14s quiet %5.0f / %5.0f / %6.0f / %6.0f   %d floods %5.0f / %5.0f / %6.0f / %6.0f   (%.2fx / %.2fx "
        "/ %.2fx / %.2fx quiet)   bare pty %.0f / %.0f, %.0f / %.0f with the floods (%.2fx p99)   %zu keys; %zu "
        "echoes over 2 ms; a keystroke %.1f us quiet; processors busy: %s; load %s\n",
        "sessions", label.c_str(), q.p50, q.p99, q.p999, q.max, o.floods, f.p50, f.p99, f.p999, f.max,
        ratio(f.p50, q.p50), ratio(f.p99, q.p99), ratio(f.p999, q.p999), ratio(f.max, q.max), percentile(quiet[1], 0.5),
        percentile(quiet[1], 0.99), percentile(flooded[1], 0.5), percentile(flooded[1], 0.99),
        ratio(percentile(flooded[1], 0.99), percentile(quiet[1], 0.99)), flooded[0].size(), f.slow.size(),
        quiet_costs[0].us_per_key(), use.since().c_str(), load_average().c_str());
    return {q, f};
}

// The sessions load for each server in turn, each alone on the machine; velkd's figures.
FloodedEcho sessions_round(const Options& o, const Build& build) {
    FloodedEcho velkd_phase;
    {
        VelkdTarget velkd(build.path);
        velkd_phase = sessions_phase(o, velkd, build.name, [&](SessionFloods& f) { f.velkd(velkd, o.floods); });
    }
    if (has(o.systems, "ttyd")) {
        TtydTarget ttyd(o.ttyd);
        sessions_phase(o, ttyd, "ttyd", [&](SessionFloods& f) { f.ttyd(ttyd, o.floods); });
    }
    if (has(o.systems, "tmux")) {
        TmuxTarget tmux;
        sessions_phase(o, tmux, "tmux", [&](SessionFloods& f) { f.tmux(tmux, o.floods); });
    }
    if (has(o.systems, "bare")) {
        BarePtyTarget bare_typed;
        sessions_phase(o, bare_typed, "bare pty", [&](SessionFloods& f) { f.bare(o.floods); });
    }
    return velkd_phase;
}

void print_echo_medians(const std::string& load, const std::string& build, const std::vector<EchoRound>& rounds) {
    std::vector<double> f[12], r[6];
    std::size_t slow[3] = {0, 0, 0};
    std::vector<double> cpu[3], key[3];
    for (const auto& round : rounds) {
        const EchoFigures* of[3] = {&round.velkd, &round.ttyd, &round.tmux};
        const KeyCost* oc[3] = {&round.velkd_cost, &round.ttyd_cost, &round.tmux_cost};
        for (int s = 0; s < 3; ++s) {
            const double vs[] = {of[s]->p50, of[s]->p99, of[s]->p999, of[s]->max};
            for (int i = 0; i < 4; ++i) f[4 * s + i].push_back(vs[i]);
            slow[s] += of[s]->slow.size();
            cpu[s].push_back(oc[s]->share);
            key[s].push_back(oc[s]->us);
        }
        r[0].push_back(ratio(round.velkd.p50, round.ttyd.p50));
        r[1].push_back(ratio(round.velkd.p99, round.ttyd.p99));
        r[2].push_back(ratio(round.velkd_cost.us, round.ttyd_cost.us));
        r[3].push_back(ratio(round.velkd.p50, round.tmux.p50));
        r[4].push_back(ratio(round.velkd.p99, round.tmux.p99));
        r[5].push_back(ratio(round.velkd_cost.us, round.tmux_cost.us));
    }
    std::printf(
        "%-6s %-14s %5.0f / %5.0f / %6.0f / %6.0f   ttyd %5.0f / %5.0f / %6.0f / %6.0f   tmux %5.0f / %5.0f / %6.0f / "
        "%6.0f   against ttyd p50 %.2fx p99 %.2fx, tmux p50 %.2fx p99 %.2fx\n",
        load.c_str(), build.c_str(), median(f[0]), median(f[1]), median(f[2]), median(f[3]), median(f[4]), median(f[5]),
        median(f[6]), median(f[7]), median(f[8]), median(f[9]), median(f[10]), median(f[11]), median(r[0]),
        median(r[1]), median(r[3]), median(r[4]));
    std::printf(
        "%-6s %-14s echoes over 2 ms in %zu runs: velkd %zu, ttyd %zu, tmux %zu; typing costs velkd %.1f %%, ttyd "
        "%.1f %%, tmux %.1f %% of a processor; a keystroke velkd %.1f us, ttyd %.1f us, tmux %.1f us (%.2fx ttyd's, "
        "%.2fx tmux's)\n",
        "", "", rounds.size(), slow[0], slow[1], slow[2], 100 * median(cpu[0]), 100 * median(cpu[1]),
        100 * median(cpu[2]), median(key[0]), median(key[1]), median(key[2]), median(r[2]), median(r[5]));
}

void echo_step(const Options& o) {
    std::printf(
        "\nKeystroke echo in us (p50 / p99 / p99.9 / max), %d keys typed into one fresh session of velkd, ttyd, tmux "
        "and a bare terminal by turns of %d, each after the last one's echo (load %s)\n",
        o.keys, o.turn, load_average().c_str());
    // By load and build: each run's figures beside ttyd's and tmux's from the same round.
    std::map<std::string, std::map<std::string, std::vector<EchoRound>>> all;
    std::map<std::string, std::vector<FloodedEcho>> sessions;  // by build
    for (int run = 0; run < o.runs; ++run)
        for (const auto& load : o.loads)
            for (const Build* build : builds_in_turn(o, run)) {
                if (load == "sessions")
                    sessions[build->name].push_back(sessions_round(o, *build));
                else
                    all[load][build->name].push_back(echo_round(o, *build, load));
            }
    if (o.runs < 2) return;
    std::printf("medians over %d runs:\n", o.runs);
    for (const auto& load : o.loads)
        for (const auto& build : o.builds) {
            if (load != "sessions") {
                print_echo_medians(load, build.name, all[load][build.name]);
                continue;
            }
            std::vector<double> quiet, flooded, ratios;
            for (const auto& round : sessions[build.name]) {
                quiet.push_back(round.quiet.p99);
                flooded.push_back(round.flooded.p99);
                ratios.push_back(ratio(round.flooded.p99, round.quiet.p99));
            }
            std::printf("%-8s %-14s p99 quiet %.0f us, with %d floods %.0f us (%.2fx quiet)\n", "sessions",
                        build.name.c_str(), median(quiet), o.floods, median(flooded), median(ratios));
        }
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const Options o = parse(argc, argv);
    own_session_at_server_priority();
    std::printf("servers at nice %d (their sessions too), shells at nice 0; %d cores\n", server_nice(), usable_cpus());
    if (has(o.steps, "rest")) rest_step(o);
    if (has(o.steps, "scale")) scale_step(o);
    if (has(o.steps, "flood")) flood_step(o);
    if (has(o.steps, "echo")) echo_step(o);
    if (has(o.steps, "stall")) stall_step(o);
    if (has(o.steps, "slow")) slow_step(o);
    return 0;
}
