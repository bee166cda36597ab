#pragma once
// Clients that read a flood each on a schedule of their own (all the while, stopped for a span,
// or by fits), on a few epoll loops, every byte counted: a client that does not read is taken out
// of its loop's set, so its socket fills as a stalled client's would.
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "flood_readers.hpp"
#include "raw_ws.hpp"

namespace bench {

struct ScheduledClient {
    std::unique_ptr<RawWs> ws;
    std::size_t header = 0;               // bytes in front of each binary frame's payload
    std::function<bool(double)> reading;  // whether it reads, seconds after the start
    std::uint64_t z = 0;
    std::uint64_t lag_notices = 0;
    std::string tail;
    bool done = false;
    double done_secs = 0;
};

// Reads from every client always.
inline bool always_reading(double) { return true; }
// Stopped from the start for `secs`.
inline std::function<bool(double)> stopped_for(double secs) {
    return [secs](double t) { return t >= secs; };
}
// Reads `read` seconds, stops `stop` seconds, again and again.
inline std::function<bool(double)> by_fits(double read, double stop) {
    return [read, stop](double t) {
        const double at = t - static_cast<double>(static_cast<long>(t / (read + stop))) * (read + stop);
        return at < read;
    };
}

// Counts the Z of each client's frames and notes when it saw the end marker.
inline void count_flood(ScheduledClient& c, Clock::time_point start) {
    auto* cp = &c;
    c.ws->parser.on_binary = [cp, start](std::string_view piece, bool first, bool) {
        if (first) piece.remove_prefix(std::min(cp->header, piece.size()));
        cp->z += count_z(piece.data(), piece.size());
        if (cp->done) return;
        cp->tail = (cp->tail + std::string(piece.substr(piece.size() > 16 ? piece.size() - 16 : 0)));
        if (cp->tail.size() > 32) cp->tail.erase(0, cp->tail.size() - 32);
        if (cp->tail.find(kEndMarker) != std::string::npos) {
            cp->done = true;
            cp->done_secs = std::chrono::duration<double>(Clock::now() - start).count();
        }
    };
    c.ws->parser.on_text = [cp](std::string&& t) {
        if (t.find("\"output_lagged\"") != std::string::npos) ++cp->lag_notices;
    };
}

// Runs `begin` (which starts the floods), then reads every client on its schedule until each has
// seen the end marker or `limit` seconds have passed.
inline void read_on_schedules(std::vector<ScheduledClient>& clients, const std::function<void()>& begin, double limit) {
    const auto start = Clock::now();
    for (auto& c : clients) {
        c.ws->set_nonblocking();
        count_flood(c, start);
    }
    const int threads = std::min<int>(usable_cpus(), static_cast<int>(clients.size()));
    std::atomic<bool> stop{false};
    std::vector<std::thread> loops;
    for (int t = 0; t < threads; ++t) {
        loops.emplace_back([&, t] {
            if (::geteuid() == 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -10);
            const int ep = ::epoll_create1(0);
            std::vector<ScheduledClient*> mine;
            for (std::size_t i = static_cast<std::size_t>(t); i < clients.size();
                 i += static_cast<std::size_t>(threads))
                mine.push_back(&clients[i]);
            std::vector<bool> in_set(mine.size(), false);
            std::vector<char> buf(1 << 18);
            std::vector<epoll_event> events(64);
            while (!stop) {
                const double now = std::chrono::duration<double>(Clock::now() - start).count();
                if (now > limit) break;
                bool all_done = true;
                for (std::size_t k = 0; k < mine.size(); ++k) {
                    all_done = all_done && mine[k]->done;
                    const bool want = mine[k]->reading(now);
                    if (want == in_set[k]) continue;
                    epoll_event e{EPOLLIN, {}};
                    e.data.ptr = mine[k];
                    ::epoll_ctl(ep, want ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, mine[k]->ws->fd(), &e);
                    in_set[k] = want;
                }
                if (all_done) break;
                const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10);
                for (int k = 0; k < n; ++k) {
                    auto* c = static_cast<ScheduledClient*>(events[k].data.ptr);
                    for (int reads = 0; reads < 64; ++reads) {
                        const ssize_t got = ::recv(c->ws->fd(), buf.data(), buf.size(), 0);
                        if (got > 0) {
                            c->ws->parser.feed(std::string_view(buf.data(), static_cast<std::size_t>(got)));
                            if (static_cast<std::size_t>(got) < buf.size()) break;
                            continue;
                        }
                        if (got < 0 && errno == EINTR) continue;
                        if (got == 0) c->done = true;  // closed: nothing more comes
                        break;
                    }
                }
            }
            ::close(ep);
        });
    }
    begin();
    for (auto& l : loops) l.join();
    stop = true;
}

}  // namespace bench
