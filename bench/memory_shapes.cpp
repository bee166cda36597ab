// The real velkd's peak memory under each shape of load that makes it hold bytes for its clients,
// against the bound it states. For every shape a fresh daemon on loopback: its VmRSS once started
// (the fixed base), the set-up, its VmRSS idle after the set-up, its peak reset (clear_refs), the
// load, then its VmHWM; printed as the peak over idle beside the bound that applies, with the
// answers and refusals of the requests. Shapes:
//   1  pages of an old generation: an ~8 MB history, 40 connections x 3 get_session_history_page
//      (generation 0, every row) sent back to back, not read for 3 s, then read;
//   2  whole histories: 100 connections x 2 get_session_history (no limit), the same;
//   3  exports: 40 connections x 2 export_session, the same;
//   4a binary reads: 1 connection x 64 fs_read_binary of a 16 MiB file, the same;
//   4b binary reads: 32 connections x 4 of it;
//   5  large uploads: 24 connections x 2 fs_upload of 8 MiB;
//   6  stalled viewers: one session flooding lines, 1000 connections following it never reading;
//   7  20 sessions each flooding 200 MB, one stopped viewer each, all typed into by one
//      connection, while the operator types into a quiet session of its own: its keystroke echo
//      (p50/p99/p99.9/max) quiet and during the floods;
//   8  listings: 30 connections x 300 list_sessions of a session whose tags make it ~100 kB;
//   9  300 connections that never read, each due a session list of ~8 MB, then read;
//  10  task lists: 20 tasks of a 4 MB command each, 12 connections x 2 list_tasks, not read for 3 s;
//  11  project lists: 20 projects of a 4 MB description each, 12 connections x 2 list_projects;
//  12  one task of a 12 MB command, 40 connections x 2 get_task;
//  13  messages larger than a connection's share: 20 connections each sending a 40 MiB upload_daemon;
//  14  2,000 connections of the full token that only stay: what each costs, and those refused;
//  15  8 peer links each pipelining 50 forwarded list_projects (20 projects of 4 MB), never reading.
// A daemon 2 GiB over idle, or past 128 MiB over idle while the machine has under 256 MiB left,
// is killed, and its peak shown as at least the figure it reached. Figures are printed with the load average; nothing is asserted.
//
// Usage: velk_bench_memory_shapes [shape...]   e.g. `4a 7`; all when none is named
//   VELKD_BENCH_BINARY: another velkd to measure
//   VELK_BENCH_RSS_CEILING_MIB: how far over idle a daemon may go before it is killed (2048)
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "echo_targets.hpp"
#include "flood_readers.hpp"
#include "proc_figures.hpp"
#include "raw_ws.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"

using namespace velk::test;
using bench::Clock;
using velk::bench::status_kib;

namespace {

constexpr double kKiBPerMiB = 1024.0;

// The bounds the daemon states, in MiB.
constexpr long kDaemonWide = 768;
constexpr long kClients = 256;
constexpr long kPerFullConnection = 16;
constexpr long kViewerSlack = 128;
constexpr long kHistoryBuilds = 64;
constexpr long kPeers = 64;
// One item at a time larger than its holder's share.
constexpr long kOversize = 256;
// A session's own output ring and the newest history it keeps in memory (4 MiB each), which no
// client's budget covers.
constexpr long kSessionOwn = 8;

// What the clients' share of a shape may hold: each connection's own bound, within all clients'.
long clients_bound(int connections) { return std::min<long>(kClients, kPerFullConnection * connections); }

long mem_available_kib() {
    std::ifstream in("/proc/meminfo");
    std::string key;
    long value = 0;
    std::string unit;
    while (in >> key >> value >> unit)
        if (key == "MemAvailable:") return value;
    return -1;
}

// Kills the daemon before it takes the machine's last memory (other programs share it): when its
// VmRSS passes the ceiling, or when the machine has little left and the daemon grew well past
// its idle figure. Keeps the highest VmHWM it read, which is all that is known of a killed
// daemon's peak.
class Guard {
public:
    Guard(int pid, long idle_kib) : pid_(pid) {
        const char* named = std::getenv("VELK_BENCH_RSS_CEILING_MIB");
        const long ceiling = idle_kib + (named ? std::atol(named) : 2048) * 1024;
        thread_ = std::thread([this, idle_kib, ceiling] {
            while (!stop_) {
                const long hwm = status_kib(pid_, "VmHWM:");
                const long rss = status_kib(pid_, "VmRSS:");
                if (hwm > 0) seen_hwm_ = std::max<long>(seen_hwm_, hwm);
                const long avail = mem_available_kib();
                if (rss > ceiling || (avail >= 0 && avail < kFloorKiB && rss > idle_kib + kGrowthKiB)) {
                    ::kill(pid_, SIGKILL);
                    cut_ = true;
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~Guard() { finish(); }
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool cut() const { return cut_; }
    long seen_hwm() const { return seen_hwm_; }

private:
    static constexpr long kFloorKiB = 256 * 1024;
    static constexpr long kGrowthKiB = 128 * 1024;
    int pid_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> cut_{false};
    std::atomic<long> seen_hwm_{0};
    std::thread thread_;
};

struct Figures {
    Figures(std::string shape_, std::string parts, long bound_)
        : shape(std::move(shape_)), bound_parts(std::move(parts)), bound(bound_) {}
    std::string shape;
    std::string bound_parts;
    long bound = 0;
    int requests = 0;
    int answered = 0;
    int refused = 0;
    std::string refusal;  // the first refusal's text
    long base_kib = 0;    // VmRSS once started
    long idle_kib = 0;    // VmRSS after the set-up
    long peak_kib = 0;    // VmHWM after the load
    bool cut = false;
    double secs = 0;
    std::string extra;
};

void print(const Figures& f) {
    const double over = static_cast<double>(f.peak_kib - f.idle_kib) / kKiBPerMiB;
    std::printf("%-4s peak over idle %s%8.1f MiB  bound %4ld MiB (%s; daemon-wide %ld)  base %.1f MiB, idle %.1f MiB",
                f.shape.c_str(), f.cut ? ">=" : "  ", over, f.bound, f.bound_parts.c_str(), kDaemonWide,
                static_cast<double>(f.base_kib) / kKiBPerMiB, static_cast<double>(f.idle_kib) / kKiBPerMiB);
    if (f.requests > 0) std::printf("  requests %d: answered %d, refused %d", f.requests, f.answered, f.refused);
    std::printf("  %.1f s%s%s\n", f.secs, f.cut ? "  (daemon killed at the memory ceiling)" : "",
                f.extra.empty() ? "" : ("  " + f.extra).c_str());
    if (!f.refusal.empty()) std::printf("     first refusal: %s\n", f.refusal.c_str());
}

// A fresh daemon with the benchmarks' token.
struct Daemon {
    TempDir dir;
    std::optional<VelkdProcess> process;
    long base_kib = 0;

    // `extra`: more of config.toml, after the token.
    explicit Daemon(const std::string& extra = "") {
        VelkdProcess::Options options;
        options.extra_config = "token = " + toml_quoted(bench::kToken) + "\n" + extra;
        options.env["SPDLOG_LEVEL"] = "warn";
        process.emplace(dir.path(), options);
        process->start();
        if (!process->wait_healthy()) {
            std::fprintf(stderr, "daemon did not start\n%s\n", process->stderr_text().c_str());
            std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        base_kib = status_kib(pid(), "VmRSS:");
    }
    ~Daemon() {
        if (process && process->running()) process->stop();
    }
    int port() const { return process->port(); }
    int pid() const { return process->pid(); }
    std::string work() const { return dir.path().string(); }
};

std::string last_log_line(const Daemon& d) {
    auto text = d.process->stderr_text();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const auto at = text.rfind('\n');
    return text.substr(at == std::string::npos ? 0 : at + 1).substr(0, 300);
}

// Authenticated connections; one the daemon refused (at the upgrade or at auth) is left out and
// counted.
std::vector<std::unique_ptr<bench::RawWs>> connect(int port, int n, int& refused, int rcvbuf = 0) {
    std::vector<std::unique_ptr<bench::RawWs>> out;
    for (int i = 0; i < n; ++i) {
        try {
            auto ws = std::make_unique<bench::RawWs>(port, rcvbuf);
            ws->send_text(R"({"type":"auth","token":")" + bench::kToken + R"(","client_name":"shape-)" +
                          std::to_string(i) + R"("})");
            auto result = ws->wait_text("\"auth_result\"", std::chrono::seconds(20));
            if (!result || result->find("\"success\":false") != std::string::npos) {
                ++refused;
                continue;
            }
            out.push_back(std::move(ws));
        } catch (const std::exception&) {
            ++refused;
        }
    }
    return out;
}

// The type of a server message, read from its start.
std::string type_of(const std::string& text) {
    return bench::json_text(text.substr(0, std::min<std::size_t>(text.size(), 200)), "type").value_or("");
}

// Reads every connection until it has `expected` answers (as `final_answer` tells them from the
// rest), a refusal counting as one, or until `limit`. A few at a time, each drained in turn, so
// this program never holds more than a few whole answers.
struct Tally {
    int answered = 0;
    int refused = 0;
    std::string refusal;
    int closed = 0;           // connections the daemon closed before all their answers came
    std::uint64_t bytes = 0;  // of every text received
};
Tally read_answers(std::vector<std::unique_ptr<bench::RawWs>>& conns, int expected,
                   const std::function<bool(const std::string&)>& final_answer, double limit_secs) {
    Tally tally;
    std::mutex mu;
    std::atomic<std::size_t> next{0};
    const auto until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit_secs));
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            std::vector<char> buf(1 << 18);
            for (std::size_t i; (i = next++) < conns.size();) {
                auto& ws = *conns[i];
                int got = 0;
                ws.parser.on_text = [&](std::string&& text) {
                    {
                        std::lock_guard lock(mu);
                        tally.bytes += text.size();
                    }
                    const auto type = type_of(text);
                    if (type == "error" || type == "fs_error" || type == "fs_action_error") {
                        std::lock_guard lock(mu);
                        ++tally.refused;
                        if (tally.refusal.empty()) tally.refusal = text.substr(0, 200);
                        ++got;
                    } else if (final_answer(text)) {
                        std::lock_guard lock(mu);
                        ++tally.answered;
                        ++got;
                    }
                };
                while (got < expected) {
                    const auto left =
                        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
                    if (left <= 0) break;
                    pollfd p{ws.fd(), POLLIN, 0};
                    if (::poll(&p, 1, static_cast<int>(std::min<long>(left, 1000))) <= 0) continue;
                    const ssize_t n = ::recv(ws.fd(), buf.data(), buf.size(), 0);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) {  // closed: what it did not get is lost
                        std::lock_guard lock(mu);
                        ++tally.closed;
                        break;
                    }
                    ws.parser.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
                }
                ws.parser.on_text = nullptr;
            }
        });
    }
    for (auto& r : readers) r.join();
    return tally;
}

void note(Figures& f, const Tally& tally) {
    f.answered = tally.answered;
    f.refused += tally.refused;
    f.refusal = tally.refusal;
    char line[120];
    std::snprintf(line, sizeof line, "%.1f MB received", static_cast<double>(tally.bytes) / 1e6);
    f.extra = line;
    if (tally.closed) f.extra += ", " + std::to_string(tally.closed) + " connections closed by the daemon";
}

std::function<bool(const std::string&)> of_type(std::string want) {
    return [want = std::move(want)](const std::string& text) { return type_of(text) == want; };
}

// The last chunk of a history (the others say `more`, near their end).
bool last_history_chunk(const std::string& text) {
    if (type_of(text) != "session_history") return false;
    const auto tail = text.substr(text.size() > 400 ? text.size() - 400 : 0);
    return tail.find("\"more\":true") == std::string::npos;
}

// One session whose history is ~8 MB of 100-byte lines, once its history holds the end marker.
bench::Session old_history(Daemon& d) {
    auto s = bench::new_shell(d.port(), d.work());
    bench::type(s, "yes " + std::string(99, 'H') + " | head -c 8000000; echo; echo end-$((9*9))\n");
    const auto until = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < until) {
        s.owner->send_text(R"({"type":"get_session_history","session_id":")" + s.id + R"(","tail_rows":5})");
        auto h = s.owner->wait_text("\"session_history\"", std::chrono::seconds(30));
        if (h && h->find(bench::kEndMarker) != std::string::npos) return s;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    throw std::runtime_error("the history never held the end marker");
}

// Runs `load` between the idle figure and the peak, guarded.
Figures measure(Daemon& d, Figures f, const std::function<void(Figures&)>& load) {
    f.base_kib = d.base_kib;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    f.idle_kib = status_kib(d.pid(), "VmRSS:");
    velk::bench::reset_peak_rss(d.pid());
    Guard guard(d.pid(), f.idle_kib);
    const auto t0 = Clock::now();
    load(f);
    f.secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const long hwm = status_kib(d.pid(), "VmHWM:");
    guard.finish();
    f.cut = guard.cut();
    f.peak_kib = std::max(hwm, guard.seen_hwm());
    return f;
}

// Requests sent back to back on every connection, not read for 3 s, then read.
Figures requests_not_read(Daemon& d, Figures f, int connections, int each,
                          const std::function<std::string(int conn, int k)>& request,
                          const std::function<bool(const std::string&)>& final_answer) {
    int refused_connections = 0;
    auto conns = connect(d.port(), connections, refused_connections);
    return measure(d, std::move(f), [&](Figures& f) {
        f.requests = connections * each;
        f.refused = refused_connections * each;
        // A connection the daemon closed meanwhile (one that held the oversize room's turn past
        // its time) is sent no more; its reading shows it closed.
        for (std::size_t c = 0; c < conns.size(); ++c) {
            try {
                for (int k = 0; k < each; ++k) conns[c]->send_text(request(static_cast<int>(c), k));
            } catch (const std::exception&) {
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const auto tally = read_answers(conns, each, final_answer, 120);
        note(f, tally);
        if (tally.closed) f.extra += " (its log's last line: " + last_log_line(d) + ")";
        if (refused_connections) f.extra += ", " + std::to_string(refused_connections) + " connections refused";
    });
}

Figures history_pages() {
    Daemon d;
    auto s = old_history(d);
    Figures f{"1", "clients 256 + history builds 64", kClients + kHistoryBuilds};
    return requests_not_read(
        d, f, 40, 3,
        [&](int, int) {
            return R"({"type":"get_session_history_page","session_id":")" + s.id +
                   R"(","generation":0,"before_row":4294967295,"max_rows":1000000})";
        },
        of_type("session_history_page"));
}

Figures whole_histories() {
    Daemon d;
    auto s = old_history(d);
    Figures f{"2", "clients 256 + history builds 64", kClients + kHistoryBuilds};
    return requests_not_read(
        d, f, 100, 2, [&](int, int) { return R"({"type":"get_session_history","session_id":")" + s.id + R"("})"; },
        last_history_chunk);
}

Figures exports() {
    Daemon d;
    auto s = old_history(d);
    Figures f{"3", "clients 256 + history builds 64", kClients + kHistoryBuilds};
    return requests_not_read(
        d, f, 40, 2, [&](int, int) { return R"({"type":"export_session","session_id":")" + s.id + R"("})"; },
        of_type("session_export"));
}

// A session whose tags make its record about `tags` x 200 bytes.
bench::Session tagged_session(Daemon& d, int tags) {
    auto s = bench::new_shell(d.port(), d.work());
    std::string list;
    for (int i = 0; i < tags; ++i)
        list += (i ? ",\"" : "\"") + std::string(200, static_cast<char>('a' + i % 26)) + "\"";
    s.owner->send_text(R"({"type":"tag_session","session_id":")" + s.id + R"(","tags":[)" + list + "]}");
    if (!s.owner->wait_text("\"session_tags_updated\"", std::chrono::seconds(60)))
        throw std::runtime_error("the session was not tagged");
    return s;
}

Figures listings() {
    Daemon d;
    auto s = tagged_session(d, 500);
    Figures f{"8", "clients: 30 x 16, at most 256", clients_bound(30)};
    return requests_not_read(
        d, f, 30, 300, [](int, int) { return std::string(R"({"type":"list_sessions"})"); }, of_type("session_list"));
}

Figures unread_connections() {
    Daemon d;
    auto s = tagged_session(d, 40000);
    {
        // Made once, the list's size is known to the next connection.
        int refused = 0;
        auto warm = connect(d.port(), 1, refused);
        if (warm.empty() || !warm[0]->wait_text("\"session_list\"", std::chrono::seconds(60)))
            throw std::runtime_error("no session list");
    }
    constexpr int kConnections = 300;
    Figures f{"9", "clients 256", kClients};
    return measure(d, f, [&](Figures& f) {
        int refused_connections = 0;
        auto conns = connect(d.port(), kConnections, refused_connections, 4096);
        f.requests = kConnections;
        f.refused = refused_connections;
        std::this_thread::sleep_for(std::chrono::seconds(3));
        note(f, read_answers(conns, 1, of_type("session_list"), 300));
    });
}

Figures binary_reads(const char* name, int connections, int each) {
    Daemon d;
    const auto file = d.dir.path() / "sixteen.bin";
    {
        std::mt19937_64 rng(123);
        std::vector<std::uint64_t> words(16 * 1024 * 1024 / 8);
        for (auto& w : words) w = rng();
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 8));
    }
    // An answer of the file (its bytes and their text) is larger than a connection's share: it
    // is held, one at a time, in the oversize room.
    const long bound = clients_bound(connections) + kOversize;
    Figures f{name,
              "clients: " + std::to_string(connections) + " x " + std::to_string(kPerFullConnection) + ", at most " +
                  std::to_string(kClients) + ", + one oversize item " + std::to_string(kOversize),
              bound};
    return requests_not_read(
        d, f, connections, each,
        [&](int, int) { return R"({"type":"fs_read_binary","path":")" + file.string() + R"("})"; },
        of_type("fs_binary_content"));
}

std::string base64(const std::string& in) {
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const auto v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out.push_back(digits[(v >> s) & 63]);
    }
    if (i < in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out.push_back(digits[(v >> 18) & 63]);
        out.push_back(digits[(v >> 12) & 63]);
        out.push_back(i + 1 < in.size() ? digits[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

Figures uploads() {
    Daemon d;
    constexpr int kConnections = 24, kEach = 2;
    const auto folder = d.dir.path() / "uploads";
    std::filesystem::create_directories(folder);
    std::string raw(8 * 1024 * 1024, '\0');
    std::mt19937 rng(7);
    for (auto& c : raw) c = static_cast<char>(rng());
    const std::string data = base64(raw);
    std::string().swap(raw);
    int refused_connections = 0;
    auto conns = connect(d.port(), kConnections, refused_connections);
    Figures f{"5", "clients: " + std::to_string(kConnections) + " x 16, at most 256", clients_bound(kConnections)};
    return measure(d, f, [&](Figures& f) {
        f.requests = kConnections * kEach;
        f.refused = refused_connections * kEach;
        // Every connection sends at once, in 1 MiB fragments, so that this program holds one
        // fragment a connection and a daemon that stops reading one stops one sender only.
        std::vector<std::thread> senders;
        std::atomic<int> broken{0};
        for (std::size_t c = 0; c < conns.size(); ++c) {
            senders.emplace_back([&, c] {
                try {
                    for (int k = 0; k < kEach; ++k) {
                        const std::string name = "u-" + std::to_string(c) + "-" + std::to_string(k);
                        const std::string head = R"({"type":"fs_upload","path":")" + (folder / name).string() +
                                                 R"(","request_id":")" + name + R"(","data":")";
                        const std::string tail = "\"}";
                        const std::size_t total = head.size() + data.size() + tail.size();
                        constexpr std::size_t kPiece = 1 << 20;
                        for (std::size_t at = 0; at < total; at += kPiece) {
                            std::string piece;
                            const std::size_t end = std::min(total, at + kPiece);
                            for (std::size_t p = at; p < end;) {
                                if (p < head.size()) {
                                    const auto n = std::min(end, head.size()) - p;
                                    piece.append(head, p, n);
                                    p += n;
                                } else if (p < head.size() + data.size()) {
                                    const auto from = p - head.size();
                                    const auto n = std::min(end - p, data.size() - from);
                                    piece.append(data, from, n);
                                    p += n;
                                } else {
                                    const auto from = p - head.size() - data.size();
                                    piece.append(tail, from, end - p);
                                    p = end;
                                }
                            }
                            bench::send_all(conns[c]->fd(),
                                            bench::client_frame(at == 0 ? 0x1 : 0x0, piece, end == total));
                        }
                    }
                } catch (const std::exception&) {
                    ++broken;
                }
            });
        }
        for (auto& s : senders) s.join();
        const auto tally = read_answers(conns, kEach, of_type("fs_action_result"), 120);
        note(f, tally);
        if (broken) f.extra += ", " + std::to_string(broken.load()) + " connections cut while sending";
    });
}

// Follows the session and never reads.
int subscribe_all(std::vector<std::unique_ptr<bench::RawWs>>& conns, const std::string& id) {
    int attached = 0;
    for (auto& c : conns) {
        c->send_text(R"({"type":"subscribe_output","session_id":")" + id + R"("})");
        if (c->wait_text("\"attached\"", std::chrono::seconds(20))) ++attached;
    }
    return attached;
}

Figures stalled_viewers() {
    Daemon d;
    constexpr int kViewers = 1000;
    auto s = bench::new_shell(d.port(), d.work());
    int refused_connections = 0;
    auto viewers = connect(d.port(), kViewers, refused_connections);
    const int attached = subscribe_all(viewers, s.id);
    Figures f{"6", "clients 256 + viewers' slack 128 + the session's own " + std::to_string(kSessionOwn),
              kClients + kViewerSlack + kSessionOwn};
    f = measure(d, f, [&](Figures&) {
        bench::type(s, "yes " + std::string(99, 'Y') + "\n");
        std::this_thread::sleep_for(std::chrono::seconds(10));
    });
    f.extra = std::to_string(attached) + " of " + std::to_string(kViewers) + " viewers attached";
    if (refused_connections) f.extra += ", " + std::to_string(refused_connections) + " connections refused";
    if (!f.cut) bench::kill_session(s);
    return f;
}

struct Echo {
    std::vector<double> us;
    int lost = 0;
    double at(double q) const {
        return us.empty() ? 0 : us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))] / 1000;
    }
    std::string text() const {
        char line[200];
        std::snprintf(line, sizeof line, "p50 %.3f ms, p99 %.3f ms, p99.9 %.3f ms, max %.3f ms (%zu samples%s)",
                      at(0.5), at(0.99), at(0.999), us.empty() ? 0 : us.back() / 1000, us.size(),
                      lost ? (", " + std::to_string(lost) + " lost").c_str() : "");
        return line;
    }
};

// Keystrokes into the operator's session until `stop`, or for `secs` when `stop` is none.
Echo type_echoes(bench::VelkdTarget& target, int& i, const std::atomic<bool>* stop, double secs) {
    Echo e;
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
    while (stop ? !*stop : Clock::now() < until) {
        if (auto rtt = target.sample(i++))
            e.us.push_back(*rtt);
        else if (++e.lost > 5)
            break;
    }
    std::sort(e.us.begin(), e.us.end());
    return e;
}

Figures twenty_sessions() {
    constexpr int kSessions = 20;
    constexpr std::size_t kFlood = 200 * 1000 * 1000;
    // The daemon, with the operator's quiet session claimed and followed by its own client.
    bench::VelkdTarget target("");
    const long base = status_kib(target.pid(), "VmRSS:");
    bench::RawWs typist(target.port());
    typist.authenticate(bench::kToken, "typist");
    std::vector<std::string> ids;
    for (int k = 0; k < kSessions; ++k) {
        typist.send_text(R"({"type":"new_session","working_dir":")" + target.work() +
                         R"(","mode":"pty","command":"/bin/sh"})");
        auto created = typist.wait_text("\"session_created\"");
        if (!created) throw std::runtime_error("no session_created");
        ids.push_back(created->substr(created->find("\"id\":\"") + 6, 36));
        typist.send_text(R"({"type":"claim_session","session_id":")" + ids.back() +
                         R"(","client_name":null,"reclaim_connection_ids":[],"force":false})");
        typist.wait_text("\"session_updated\"");
    }
    int refused_connections = 0;
    auto viewers = connect(target.port(), kSessions, refused_connections);
    int attached = 0;
    for (std::size_t k = 0; k < viewers.size(); ++k) {
        viewers[k]->send_text(R"({"type":"subscribe_output","session_id":")" + ids[k] + R"("})");
        if (viewers[k]->wait_text("\"attached\"", std::chrono::seconds(20))) ++attached;
    }
    int key = 0;
    const Echo quiet = type_echoes(target, key, nullptr, 5);

    Figures f{"7", "clients 256 + viewers' slack 128 + the sessions' own 20 x " + std::to_string(kSessionOwn),
              kClients + kViewerSlack + kSessions * kSessionOwn};
    f.base_kib = base;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    f.idle_kib = status_kib(target.pid(), "VmRSS:");
    velk::bench::reset_peak_rss(target.pid());
    Guard guard(target.pid(), f.idle_kib);
    const auto t0 = Clock::now();
    const auto marks = std::filesystem::path(target.work()) / "done";
    std::filesystem::create_directories(marks);
    for (int k = 0; k < kSessions; ++k)
        typist.send_text(R"({"type":"send_pty_input","session_id":")" + ids[k] + R"(","data":")" +
                         bench::json_escape("yes " + std::string(99, 'F') + " | head -c " + std::to_string(kFlood) +
                                            "; touch " + (marks / std::to_string(k)).string() + "\n") +
                         R"("})");
    std::atomic<bool> stop{false};
    Echo loaded;
    std::thread operator_([&] { loaded = type_echoes(target, key, &stop, 0); });
    // Done when every flood has ended, or after 90 s.
    int finished = 0;
    while (Clock::now() - t0 < std::chrono::seconds(90) && !guard.cut()) {
        finished = 0;
        for (int k = 0; k < kSessions; ++k) finished += std::filesystem::exists(marks / std::to_string(k));
        if (finished == kSessions) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    stop = true;
    operator_.join();
    f.secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const long hwm = status_kib(target.pid(), "VmHWM:");
    guard.finish();
    f.cut = guard.cut();
    f.peak_kib = std::max(hwm, guard.seen_hwm());
    f.extra = std::to_string(finished) + " of " + std::to_string(kSessions) + " floods ended, " +
              std::to_string(attached) + " viewers attached";
    print(f);
    const double ratio = quiet.at(0.99) > 0 ? loaded.at(0.99) / quiet.at(0.99) : 0;
    std::printf("     operator's echo quiet:  %s\n", quiet.text().c_str());
    std::printf("     operator's echo loaded: %s\n", loaded.text().c_str());
    std::printf("     echo p99 loaded / quiet: %.2fx (within 2x: %s)\n", ratio, ratio <= 2 ? "yes" : "no");
    if (!f.cut)
        for (const auto& id : ids) {
            typist.send_text(R"({"type":"kill_session","session_id":")" + id + R"("})");
            typist.wait_text("\"session_killed\"", std::chrono::seconds(20));
        }
    f.extra += ", echo p99 " + std::to_string(loaded.at(0.99)).substr(0, 5) + " ms loaded vs " +
               std::to_string(quiet.at(0.99)).substr(0, 5) + " ms quiet";
    return f;
}

// Records of megabytes made through one connection: `kind` is create_task or create_project.
std::vector<std::string> make_records(Daemon& d, const std::string& kind, int count, std::size_t bytes) {
    bench::RawWs owner(d.port());
    owner.authenticate(bench::kToken, "maker");
    std::vector<std::string> ids;
    const std::string big(bytes, kind == "create_task" ? 'c' : 'd');
    for (int i = 0; i < count; ++i) {
        const std::string name = "large-" + std::to_string(i);
        const auto where = std::filesystem::path(d.work()) / name;
        std::filesystem::create_directories(where);
        if (kind == "create_task")
            owner.send_text(R"({"type":"create_task","name":")" + name +
                            R"(","executor":{"kind":"shell","command_line":"true )" + big + R"("},"working_dir":")" +
                            where.string() + R"(","schedule":{"type":"cron","expression":"0 0 0 1 1 *"}})");
        else
            owner.send_text(R"({"type":"create_project","name":")" + name + R"(","working_dir":")" + where.string() +
                            R"(","description":")" + big + R"("})");
        auto made = owner.wait_text(kind == "create_task" ? "\"task_created\"" : "\"project_created\"",
                                    std::chrono::seconds(60));
        if (!made) throw std::runtime_error(kind + " " + std::to_string(i) + " was not answered");
        const auto at = made->find("\"id\":\"");
        if (at != std::string::npos) ids.push_back(made->substr(at + 6, 36));
    }
    return ids;
}

Figures task_lists() {
    Daemon d;
    make_records(d, "create_task", 20, 4u << 20);
    Figures f{"10", "clients 256 + one oversize item 256", kClients + kOversize};
    return requests_not_read(
        d, f, 12, 2, [](int, int) { return std::string(R"({"type":"list_tasks"})"); }, of_type("task_list"));
}

Figures project_lists() {
    Daemon d;
    make_records(d, "create_project", 20, 4u << 20);
    Figures f{"11", "clients 256 + one oversize item 256", kClients + kOversize};
    return requests_not_read(
        d, f, 12, 2, [](int, int) { return std::string(R"({"type":"list_projects"})"); }, of_type("project_list"));
}

Figures one_large_task() {
    Daemon d;
    const auto ids = make_records(d, "create_task", 1, 12u << 20);
    if (ids.empty()) throw std::runtime_error("no task id");
    Figures f{"12", "clients 256 + one oversize item 256", kClients + kOversize};
    const std::string request = R"({"type":"get_task","task_id":")" + ids.front() + R"("})";
    return requests_not_read(
        d, f, 40, 2, [&](int, int) { return request; }, of_type("task_list"));
}

Figures oversize_messages() {
    Daemon d;
    constexpr int kConnections = 20;
    const std::string upload =
        R"({"type":"upload_daemon","data":")" + std::string(40u << 20, 'u') + R"(","checksum":"0"})";
    int refused_connections = 0;
    auto conns = connect(d.port(), kConnections, refused_connections);
    Figures f{"13", "clients 256 + one oversize item 256", kClients + kOversize};
    return measure(d, f, [&](Figures& f) {
        f.requests = kConnections;
        f.refused = refused_connections;
        std::vector<std::thread> senders;
        for (auto& c : conns)
            senders.emplace_back([&c, &upload] {
                try {
                    c->send_text(upload);
                } catch (const std::exception&) {
                }
            });
        for (auto& s : senders) s.join();
        note(f, read_answers(conns, 1, of_type("daemon_update_ack"), 120));
    });
}

Figures idle_connections() {
    Daemon d;
    constexpr int kConnections = 2000;
    Figures f{"14", "clients 256", kClients};
    std::vector<std::unique_ptr<bench::RawWs>> conns;
    f = measure(d, f, [&](Figures& f) {
        int refused = 0;
        conns = connect(d.port(), kConnections, refused);
        f.requests = kConnections;
        f.answered = static_cast<int>(conns.size());
        f.refused = refused;
        std::this_thread::sleep_for(std::chrono::seconds(2));
    });
    char line[160];
    std::snprintf(line, sizeof line, "%zu connections let in, %.1f kB each over idle", conns.size(),
                  conns.empty() ? 0.0 : static_cast<double>(f.peak_kib - f.idle_kib) / conns.size());
    f.extra = line;
    return f;
}

// A link of a peer that knows the cluster's secret: one hello, then what the caller sends.
std::unique_ptr<bench::RawWs> peer_link(int peer_port, const std::string& secret, int i) {
    auto link = std::make_unique<bench::RawWs>(peer_port, 4096, "127.0.0.1", "", "/peer");
    char id[40];
    std::snprintf(id, sizeof id, "fffffff0-ffff-4fff-bfff-ff%010d", i);
    link->send_text(R"({"type":"peer_hello","node_id":")" + std::string(id) + R"(","cluster_token":")" + secret +
                    R"("})");
    auto ack = link->wait_text("\"peer_hello_ack\"", std::chrono::seconds(20));
    if (!ack || ack->find("\"success\":true") == std::string::npos) throw std::runtime_error("peer hello refused");
    return link;
}

Figures forwarded_project_lists() {
    const std::string secret = "bench-cluster-secret";
    Daemon d("[cluster]\ncluster_token = " + toml_quoted(secret) + "\n");
    make_records(d, "create_project", 20, 4u << 20);
    int peer_port = 0;
    {
        std::ifstream in(d.process->config_path());
        for (std::string line; std::getline(in, line);)
            if (line.rfind("peer_port = ", 0) == 0) peer_port = std::atoi(line.c_str() + 12);
    }
    if (!peer_port) throw std::runtime_error("no peer port in config.toml");
    static constexpr int kLinks = 8, kEach = 50;
    Figures f{"15", "peers 64 + one oversize item 256", kPeers + kOversize};
    std::vector<std::unique_ptr<bench::RawWs>> links;
    for (int i = 0; i < kLinks; ++i) links.push_back(peer_link(peer_port, secret, i));
    return measure(d, f, [&](Figures& f) {
        f.requests = kLinks * kEach;
        std::vector<std::thread> senders;
        for (int i = 0; i < kLinks; ++i)
            senders.emplace_back([&links, i] {
                for (int k = 0; k < kEach; ++k) {
                    char id[40];
                    std::snprintf(id, sizeof id, "eeeeeee0-eeee-4eee-beee-%04d%08d", i, k);
                    try {
                        links[i]->send_text(R"({"type":"forwarded_request","request_id":")" + std::string(id) +
                                            R"(","payload":"{\"type\":\"list_projects\"}","hops":4})");
                    } catch (const std::exception&) {
                        return;
                    }
                }
            });
        std::this_thread::sleep_for(std::chrono::seconds(15));
        // Never read: the links are cut, and the senders their writes held end with them.
        for (auto& l : links) ::shutdown(l->fd(), SHUT_RDWR);
        for (auto& s : senders) s.join();
        f.extra = "never read, cut after 15 s";
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    ::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::pair<std::string, std::function<Figures()>>> shapes = {
        {"1", history_pages},
        {"2", whole_histories},
        {"3", exports},
        {"4a", [] { return binary_reads("4a", 1, 64); }},
        {"4b", [] { return binary_reads("4b", 32, 4); }},
        {"5", uploads},
        {"6", stalled_viewers},
        {"7", twenty_sessions},
        {"8", listings},
        {"9", unread_connections},
        {"10", task_lists},
        {"11", project_lists},
        {"12", one_large_task},
        {"13", oversize_messages},
        {"14", idle_connections},
        {"15", forwarded_project_lists},
    };
    const std::set<std::string> wanted(argv + 1, argv + argc);
    const char* names[] = {"1 pages of an old generation, 40 x 3",
                           "2 whole histories, 100 x 2",
                           "3 exports, 40 x 2",
                           "4a binary reads of 16 MiB, 1 x 64",
                           "4b binary reads of 16 MiB, 32 x 4",
                           "5 uploads of 8 MiB, 24 x 2",
                           "6 stalled viewers of a flood, 1000",
                           "7 twenty flooding sessions with a stopped viewer each",
                           "8 listings of a 100 kB session, 30 x 300",
                           "9 connections that never read, each due an 8 MB session list, 300",
                           "10 task lists of 20 x 4 MB, 12 x 2",
                           "11 project lists of 20 x 4 MB, 12 x 2",
                           "12 one task of 12 MB, 40 x 2",
                           "13 messages of 40 MiB, 20 connections at once",
                           "14 idle connections of the full token, 2000",
                           "15 forwarded project lists of 20 x 4 MB, 8 peer links x 50, never read"};
    const char* binary = std::getenv("VELKD_BENCH_BINARY");
    std::printf("velkd: %s; load %s\n", binary && *binary ? binary : "the built one",
                velk::bench::load_average().c_str());
    std::vector<Figures> all;
    for (std::size_t k = 0; k < shapes.size(); ++k) {
        if (!wanted.empty() && !wanted.count(shapes[k].first)) continue;
        std::printf("-- %s\n", names[k]);
        try {
            all.push_back(shapes[k].second());
            if (shapes[k].first != "7") print(all.back());
        } catch (const std::exception& e) {
            std::printf("%s: failed: %s\n", shapes[k].first.c_str(), e.what());
        }
    }
    std::printf("\n%-5s %16s %10s %10s %9s %9s  %s\n", "shape", "peak-idle MiB", "bound MiB", "base MiB", "answered",
                "refused", "");
    for (const auto& f : all)
        std::printf("%-5s %2s%14.1f %10ld %10.1f %9s %9s  %s\n", f.shape.c_str(), f.cut ? ">=" : "",
                    static_cast<double>(f.peak_kib - f.idle_kib) / kKiBPerMiB, f.bound,
                    static_cast<double>(f.base_kib) / kKiBPerMiB, f.requests ? std::to_string(f.answered).c_str() : "-",
                    f.requests ? std::to_string(f.refused).c_str() : "-", f.extra.c_str());
    std::printf("load %s\n", velk::bench::load_average().c_str());
    return 0;
}
