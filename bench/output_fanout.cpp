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
#include <sys/epoll.h>
#include <sys/wait.h>
#include <termios.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "raw_ws.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"

using namespace velk::test;
using bench::Clock;
using bench::RawWs;

namespace {

const std::string kToken = "bench-token";
constexpr std::string_view kEndMarker = "end-81";

struct Options {
    std::size_t mb = 200;
    int runs = 3;
    std::vector<int> clients{1, 10, 100};
    // Fewer reader threads than cores cap what a hundred clients can take, not the daemon.
    int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
};

std::string json_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

// Prints `bytes` capital Z (no newline, so the terminal's line discipline changes nothing),
// then the end marker, computed by the shell so the echoed command line never contains it.
std::string flood_command(std::size_t bytes, bool raw) {
    std::string cmd = "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\000' '\\132'; echo; echo end-$((9*9))";
    if (raw) cmd = "stty raw -echo; " + cmd + "; stty sane";
    return cmd;
}

long status_kib(int pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

std::size_t count_lines(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

// Every received byte is checked, so the check must cost the clients far less than receiving:
// a byte-at-a-time count took most of their time and the cores the daemon needs.
std::uint64_t count_z(const char* p, std::size_t n) {
    std::uint64_t z = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Byte counters summed every 255 blocks, before they can wrap; no popcount, which without
    // -mpopcnt is a library call per block.
    const __m128i want = _mm_set1_epi8('Z');
    while (i + 16 <= n) {
        __m128i counts = _mm_setzero_si128();
        for (int k = 0; k < 255 && i + 16 <= n; ++k, i += 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(block, want));
        }
        const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
        z += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    for (; i < n; ++i) z += p[i] == 'Z';
    return z;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ---- the PTY alone

double pty_drain_mb_s(std::size_t bytes, bool raw) {
    int master = -1;
    winsize ws{40, 120, 0, 0};
    pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        std::string cmd = flood_command(bytes, false);
        if (raw) cmd = "stty raw; " + cmd;
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::vector<char> buf(1 << 16);
    std::size_t z = 0;
    const auto start = Clock::now();
    for (;;) {
        ssize_t n = ::read(master, buf.data(), buf.size());
        if (n <= 0) break;
        z += count_z(buf.data(), static_cast<std::size_t>(n));
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(master);
    ::waitpid(pid, nullptr, 0);
    return z / secs / 1e6;
}

// ---- one session, its owner and its readers

struct Session {
    std::unique_ptr<RawWs> owner;
    std::string id;
};

Session new_shell(int port, const std::string& dir) {
    Session s;
    s.owner = std::make_unique<RawWs>(port);
    s.owner->authenticate(kToken, "owner");
    s.owner->send_text(R"({"type":"new_session","working_dir":")" + dir + R"(","mode":"pty","command":"/bin/sh"})");
    auto created = s.owner->wait_text("\"session_created\"");
    if (!created) throw std::runtime_error("no session_created");
    auto pos = created->find("\"id\":\"");
    s.id = created->substr(pos + 6, 36);
    s.owner->send_text(R"({"type":"claim_session","session_id":")" + s.id +
                       R"(","client_name":null,"reclaim_connection_ids":[],"force":false})");
    s.owner->wait_text("\"session_updated\"");
    return s;
}

void type(Session& s, const std::string& text) {
    s.owner->send_text(R"({"type":"send_pty_input","session_id":")" + s.id + R"(","data":")" + json_escape(text) + R"("})");
}

void kill_session(Session& s) {
    s.owner->send_text(R"({"type":"kill_session","session_id":")" + s.id + R"("})");
    s.owner->wait_text("\"session_killed\"");
}

struct Reader {
    std::unique_ptr<RawWs> ws;
    std::uint64_t z = 0;
    std::uint64_t bytes = 0;
    std::uint64_t lag_notices = 0;
    std::string tail;
    bool done = false;
    bool closed = false;
    Clock::time_point finished;
};

struct RunResult {
    std::vector<double> mb_s;
    std::vector<double> delivered;
    std::uint64_t lag_notices = 0;
    int clients_with_notice = 0;
    double wall_secs = 0;
};

// Every reader is read by one of `threads` epoll loops until it has seen the end marker or the
// deadline passed.
RunResult flood(int port, Session& s, int clients, std::size_t bytes, int threads, bool raw) {
    std::vector<Reader> readers(static_cast<std::size_t>(clients));
    for (auto& r : readers) {
        r.ws = std::make_unique<RawWs>(port);
        r.ws->authenticate(kToken, "reader");
        r.ws->send_text(R"({"type":"subscribe_output","session_id":")" + s.id + R"("})");
        if (!r.ws->wait_text("\"attached\"")) throw std::runtime_error("no attached");
        r.ws->set_nonblocking();
        auto* rp = &r;
        r.ws->parser.on_binary = [rp](std::string_view piece, bool first, bool) {
            if (first && !piece.empty()) piece.remove_prefix(std::min<std::size_t>(25, piece.size()));  // the frame header
            rp->bytes += piece.size();
            rp->z += count_z(piece.data(), piece.size());
            if (rp->done) return;
            // Only the last bytes matter for the marker.
            if (piece.size() >= 16) rp->tail.assign(piece.substr(piece.size() - 16));
            else rp->tail = (rp->tail + std::string(piece)).substr(std::max<std::size_t>(rp->tail.size() + piece.size(), 16) - 16);
            if (rp->tail.find(kEndMarker) != std::string::npos) {
                rp->done = true;
                rp->finished = Clock::now();
            }
        };
        r.ws->parser.on_text = [rp](std::string&& t) {
            if (t.find("\"output_lagged\"") != std::string::npos) ++rp->lag_notices;
        };
    }
    // The session is quiet before the flood starts: drop what set-up produced.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    std::atomic<bool> stop{false};
    std::vector<std::thread> loops;
    const auto start = Clock::now();
    for (int t = 0; t < threads && t < clients; ++t) {
        loops.emplace_back([&, t] {
            int ep = ::epoll_create1(0);
            std::size_t mine = 0;
            for (std::size_t i = static_cast<std::size_t>(t); i < readers.size(); i += static_cast<std::size_t>(threads)) {
                epoll_event e{EPOLLIN, {}};
                e.data.ptr = &readers[i];
                ::epoll_ctl(ep, EPOLL_CTL_ADD, readers[i].ws->fd(), &e);
                ++mine;
            }
            std::vector<char> buf(1 << 18);
            std::vector<epoll_event> events(64);
            std::size_t finished = 0;
            while (!stop && finished < mine) {
                int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
                for (int k = 0; k < n; ++k) {
                    auto* r = static_cast<Reader*>(events[k].data.ptr);
                    for (;;) {
                        ssize_t got = ::recv(r->ws->fd(), buf.data(), buf.size(), 0);
                        if (got > 0) {
                            bool was_done = r->done;
                            r->ws->parser.feed(std::string_view(buf.data(), static_cast<std::size_t>(got)));
                            if (r->done && !was_done) ++finished;
                            if (static_cast<std::size_t>(got) < buf.size()) break;
                            continue;
                        }
                        if (got < 0 && errno == EINTR) continue;
                        if (got < 0 && errno == EAGAIN) break;
                        ::epoll_ctl(ep, EPOLL_CTL_DEL, r->ws->fd(), nullptr);
                        r->closed = true;
                        if (!r->done) ++finished;
                        break;
                    }
                }
            }
            ::close(ep);
        });
    }
    type(s, flood_command(bytes, raw) + "\n");
    // A client that lost the end marker to shedding sees it again after a nudge.
    // Generous for a client at 10 MB/s; a collapsed fan-out is cut off here.
    const auto deadline = start + std::chrono::seconds(15) + std::chrono::milliseconds(bytes / 10000);
    auto all_done = [&] {
        return std::all_of(readers.begin(), readers.end(), [](const Reader& r) { return r.done || r.closed; });
    };
    while (!all_done() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (auto& l : loops) l.join();

    RunResult out;
    out.wall_secs = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& r : readers) {
        auto end = r.done ? r.finished : Clock::now();
        double secs = std::chrono::duration<double>(end - start).count();
        out.mb_s.push_back(r.z / secs / 1e6);
        out.delivered.push_back(static_cast<double>(r.z) / static_cast<double>(bytes));
        out.lag_notices += r.lag_notices;
        if (r.lag_notices) ++out.clients_with_notice;
    }
    return out;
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
        if (sqlite3_prepare_v2(db, "SELECT line FROM session_output WHERE session_id = ?1", -1, &st, nullptr) == SQLITE_OK) {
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
        if (k == "--mb") o.mb = std::stoul(v);
        else if (k == "--runs") o.runs = std::stoi(v);
        else if (k == "--threads") o.threads = std::stoi(v);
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
            if (st.z == bytes) ++whole;
            else if (st.rows >= 10000) ++capped;
            else ++short_sessions;
            med_rate.push_back(median(r.mb_s));
            min_rate.push_back(*std::min_element(r.mb_s.begin(), r.mb_s.end()));
            min_deliv.push_back(*std::min_element(r.delivered.begin(), r.delivered.end()));
            walls.push_back(r.wall_secs);
            notices += r.lag_notices;
            noticed += r.clients_with_notice;
        }
        capture_lost += cap_lag;
        std::printf("%s %3d client%s: per-client %.1f MB/s median (slowest %.1f), delivered >= %.4f, "
                    "lag notices %llu (clients %d), 'broadcast channel lagged' %zu, 'output capture lagged' %zu, wall %.1f s\n",
                    raw_mode ? "raw   " : "cooked", clients, clients == 1 ? " " : "s", median(med_rate), median(min_rate),
                    *std::min_element(min_deliv.begin(), min_deliv.end()), static_cast<unsigned long long>(notices),
                    noticed, chan_lag, cap_lag, median(walls));
    };
    for (int n : opt.clients) run_set(n, false);
    run_set(1, true);

    std::printf("history: 'output capture lagged' %zu; sessions stored whole %d, cut at the line cap %d, short %d "
                "(most rows %llu)\n",
                capture_lost, whole, capped, short_sessions, static_cast<unsigned long long>(max_rows));
    // Every client and session is gone: how much does the daemon keep?
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long after = status_kib(d.pid(), "VmRSS:");
    std::printf("daemon VmRSS: idle %ld KiB, peak seen %ld KiB, after floods and disconnects %ld KiB (%.2fx idle)\n", idle,
                peak, after, static_cast<double>(after) / static_cast<double>(idle));
    // Heap and stacks apart from the executable's and libraries' pages (code a flood ran once
    // stays mapped, but it is not memory the daemon holds on to).
    std::printf("daemon RssAnon: idle %ld KiB, after %ld KiB (%.2fx idle); RssFile: idle %ld KiB, after %ld KiB\n",
                idle_anon, status_kib(d.pid(), "RssAnon:"),
                static_cast<double>(status_kib(d.pid(), "RssAnon:")) / static_cast<double>(idle_anon), idle_file,
                status_kib(d.pid(), "RssFile:"));
    d.stop();
    return 0;
}
