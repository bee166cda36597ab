#pragma once
// One flooding shell session and the readers that follow it, for the fan-out benchmarks: every
// reader is read by one of a set of epoll loops, and every byte it gets is counted.
#include <pty.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "raw_ws.hpp"

namespace bench {

inline const std::string kToken = "bench-token";
inline constexpr std::string_view kEndMarker = "end-81";

inline std::string json_escape(const std::string& s) {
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

// What a flood prints: capital Z with no newline (so the terminal's line discipline changes
// nothing), or lines of 78 bytes (77 Z and a newline, which the terminal makes two bytes).
enum class FloodShape { z, lines };
inline constexpr std::size_t kFloodLine = 78;

// Prints `bytes` of the shape, then the end marker, computed by the shell so the echoed command
// line never contains it.
inline std::string flood_command(std::size_t bytes, bool raw, FloodShape shape = FloodShape::z) {
    std::string cmd = shape == FloodShape::z
                          ? "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\000' '\\132'"
                          : "yes " + std::string(kFloodLine - 1, 'Z') + " | head -c " + std::to_string(bytes);
    cmd += "; echo; echo end-$((9*9))";
    if (raw) cmd = "stty raw -echo; " + cmd + "; stty sane";
    return cmd;
}

// The capital Z that a flood of `bytes` prints.
inline std::uint64_t flood_z(std::size_t bytes, FloodShape shape) {
    if (shape == FloodShape::z) return bytes;
    return bytes / kFloodLine * (kFloodLine - 1) + std::min(bytes % kFloodLine, kFloodLine - 1);
}

// Every received byte is checked, so the check must cost the clients far less than receiving:
// a byte-at-a-time count took most of their time and the cores the daemon needs.
inline std::uint64_t count_z(const char* p, std::size_t n) {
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

// The processors this program may run on: under `taskset -c 0-7` a 15-processor host is an
// 8-processor machine, and more reader loops than processors only queue for them.
inline int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::max(1, CPU_COUNT(&set));
}

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The terminal's own drain rate for a flood, in MB/s of Z: the flood's command in a bare
// terminal, read as fast as it comes (the ceiling for any server).
inline double pty_drain_mb_s(std::size_t bytes, bool raw, FloodShape shape = FloodShape::z) {
    int master = -1;
    winsize ws{40, 120, 0, 0};
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        std::string cmd = flood_command(bytes, false, shape);
        if (raw) cmd = "stty raw; " + cmd;
        ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::vector<char> buf(1 << 16);
    std::uint64_t z = 0;
    const auto start = Clock::now();
    for (;;) {
        const ssize_t n = ::read(master, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        z += count_z(buf.data(), static_cast<std::size_t>(n));
    }
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(master);
    ::waitpid(pid, nullptr, 0);
    return static_cast<double>(z) / secs / 1e6;
}

struct Session {
    std::unique_ptr<RawWs> owner;
    std::string id;
};

inline Session new_shell(int port, const std::string& dir, const std::string& host = "127.0.0.1") {
    Session s;
    s.owner = std::make_unique<RawWs>(port, 0, host);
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

inline void type(Session& s, const std::string& text) {
    s.owner->send_text(R"({"type":"send_pty_input","session_id":")" + s.id + R"(","data":")" + json_escape(text) +
                       R"("})");
}

inline void kill_session(Session& s) {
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

struct FloodResult {
    std::vector<double> mb_s;
    std::vector<double> delivered;
    std::uint64_t lag_notices = 0;
    int clients_with_notice = 0;
    double wall_secs = 0;
};

// Every reader is read by one of `threads` epoll loops until it has seen the end marker or the
// deadline passed.
inline FloodResult flood(int port, Session& s, int clients, std::size_t bytes, int threads, bool raw,
                         const std::string& host = "127.0.0.1", FloodShape shape = FloodShape::z) {
    std::vector<Reader> readers(static_cast<std::size_t>(clients));
    for (auto& r : readers) {
        r.ws = std::make_unique<RawWs>(port, 0, host);
        r.ws->authenticate(kToken, "reader");
        r.ws->send_text(R"({"type":"subscribe_output","session_id":")" + s.id + R"("})");
        if (!r.ws->wait_text("\"attached\"")) throw std::runtime_error("no attached");
        r.ws->set_nonblocking();
        auto* rp = &r;
        r.ws->parser.on_binary = [rp](std::string_view piece, bool first, bool) {
            if (first && !piece.empty())
                piece.remove_prefix(std::min<std::size_t>(25, piece.size()));  // the frame header
            rp->bytes += piece.size();
            rp->z += count_z(piece.data(), piece.size());
            if (rp->done) return;
            // Only the last bytes matter for the marker.
            if (piece.size() >= 16)
                rp->tail.assign(piece.substr(piece.size() - 16));
            else
                rp->tail = (rp->tail + std::string(piece))
                               .substr(std::max<std::size_t>(rp->tail.size() + piece.size(), 16) - 16);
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
            // The readers stand for clients on machines of their own: at nice 0 beside servers
            // at nice -10 (as root) they waited for a processor three times as long as they
            // ran, and a hundred of them, not the server, set the rate.
            if (::geteuid() == 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -10);
            int ep = ::epoll_create1(0);
            std::size_t mine = 0;
            for (std::size_t i = static_cast<std::size_t>(t); i < readers.size();
                 i += static_cast<std::size_t>(threads)) {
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
    type(s, flood_command(bytes, raw, shape) + "\n");
    // A client that lost the end marker to shedding sees it again after a nudge.
    // Generous for a client at 10 MB/s; a collapsed fan-out is cut off here.
    const auto deadline = start + std::chrono::seconds(15) + std::chrono::milliseconds(bytes / 10000);
    auto all_done = [&] {
        return std::all_of(readers.begin(), readers.end(), [](const Reader& r) { return r.done || r.closed; });
    };
    while (!all_done() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    for (auto& l : loops) l.join();

    FloodResult out;
    out.wall_secs = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& r : readers) {
        auto end = r.done ? r.finished : Clock::now();
        double secs = std::chrono::duration<double>(end - start).count();
        out.mb_s.push_back(r.z / secs / 1e6);
        out.delivered.push_back(static_cast<double>(r.z) / static_cast<double>(flood_z(bytes, shape)));
        out.lag_notices += r.lag_notices;
        if (r.lag_notices) ++out.clients_with_notice;
    }
    return out;
}

}  // namespace bench
