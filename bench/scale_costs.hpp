#pragma once
// What forming a cluster cost its members, counted from outside: the saves of config.toml (each an
// atomic rename onto it, seen with inotify), what the daemons' logs say they did (cluster config
// syncs applied, members news, snapshots sent, links closed as dead, wedge cuts), and the bytes
// the links carried (of the links that are up at the end: one closed meanwhile took its count).
#include <poll.h>
#include <sys/inotify.h>

#include "scale_probe.hpp"

namespace scale {

// Counts the saves of each node's config.toml from its construction on, read as they come (the
// kernel's queue of events would overflow in a formation). The daemon's save renames its temp
// file onto config.toml; the benchmark writes its own in place, before.
class ConfigWrites {
public:
    explicit ConfigWrites(Daemons& d) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ < 0) throw std::runtime_error("inotify_init1 failed");
        for (int i = 0; i < d.size(); ++i)
            if (::inotify_add_watch(fd_, d.node(i).dir.c_str(), IN_MOVED_TO) < 0)
                throw std::runtime_error("inotify_add_watch failed");
        reader_ = std::thread([this] { read_until_stopped(); });
    }
    ~ConfigWrites() {
        stop_ = true;
        reader_.join();
        ::close(fd_);
    }
    ConfigWrites(const ConfigWrites&) = delete;
    ConfigWrites& operator=(const ConfigWrites&) = delete;

    long total() const { return count_; }
    bool overflowed() const { return overflowed_; }

private:
    void read_until_stopped() {
        alignas(inotify_event) char buf[65536];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;)
                for (char* at = buf; at < buf + n;) {
                    const auto* e = reinterpret_cast<const inotify_event*>(at);
                    if (e->mask & IN_Q_OVERFLOW) overflowed_ = true;
                    if ((e->mask & IN_MOVED_TO) && e->len && std::string(e->name) == "config.toml") ++count_;
                    at += sizeof(inotify_event) + e->len;
                }
        }
    }

    int fd_;
    std::atomic<long> count_{0};
    std::atomic<bool> overflowed_{false};
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// How many lines of every node's log so far hold `needle`.
inline long log_lines(Daemons& d, const std::string& needle) {
    long n = 0;
    for (int i = 0; i < d.size(); ++i) {
        std::ifstream in(d.node(i).dir / "stderr.log");
        for (std::string line; std::getline(in, line);)
            if (line.find(needle) != std::string::npos) ++n;
    }
    return n;
}

struct FormationCost {
    double quiet_secs = 0;  // from the last link until no config sync was applied for a while
    long syncs_applied = 0;
    long member_news = 0;
    long snapshots_sent = 0;
    long dead_closed = 0;
    long wedge_cuts = 0;
    long config_writes = 0;
    bool writes_overflowed = false;
    double link_mb = 0;  // sent on the links up at the end
};

inline constexpr const char* kSyncApplied = "cluster bridge: applying synced cluster config";

// Waits (up to `longest`) until no node applied a config sync for `quiet`, then counts.
inline FormationCost formation_cost(Daemons& d, ConfigWrites& writes,
                                    std::chrono::seconds quiet = std::chrono::seconds(5),
                                    std::chrono::seconds longest = std::chrono::seconds(90)) {
    FormationCost c;
    const auto from = Clock::now();
    auto last_change = from;
    long seen = log_lines(d, kSyncApplied);
    while (Clock::now() - last_change < quiet && Clock::now() - from < longest) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long now = log_lines(d, kSyncApplied);
        if (now != seen) last_change = Clock::now();
        seen = now;
    }
    c.quiet_secs = std::chrono::duration<double>(last_change - from).count();
    c.syncs_applied = seen;
    c.member_news = log_lines(d, "new member linked - telling the other peers");
    c.snapshots_sent = log_lines(d, "sending state snapshot to peer");
    c.dead_closed = log_lines(d, "peer link silent past its liveness limit - closing it as dead");
    c.wedge_cuts = log_lines(d, "peer inbound-silent past wedge threshold");
    c.config_writes = writes.total();
    c.writes_overflowed = writes.overflowed();
    c.link_mb = static_cast<double>(total_sent(peer_link_bytes(d))) / 1e6;
    return c;
}

inline std::string describe(const FormationCost& c) {
    char buf[256];
    std::snprintf(
        buf, sizeof buf,
        "%ld config syncs applied, %ld%s config.toml writes, %ld new-member news, %ld snapshots sent, %.1f MB on "
        "the links, %ld links closed as dead, %ld wedge cuts; syncs ended %.1f s after the last link",
        c.syncs_applied, c.config_writes, c.writes_overflowed ? "+ (events lost)" : "", c.member_news, c.snapshots_sent,
        c.link_mb, c.dead_closed, c.wedge_cuts, c.quiet_secs);
    return buf;
}

}  // namespace scale
