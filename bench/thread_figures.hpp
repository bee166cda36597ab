#pragma once
// What each thread of a process did between two readings of /proc: how often it woke (each time
// it went to sleep it had to be woken again: its voluntary context switches) and how long it ran
// (schedstat's time on a processor, in nanoseconds, exact where /proc's ticks are 10 ms), summed
// by thread name, so a benchmark can say which of a server's threads wakes and what it costs.
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace velk::bench {

struct ThreadReading {
    std::string name;
    std::uint64_t run_ns = 0;
    std::uint64_t voluntary = 0, preempted = 0;
};

// Every thread of `pid` now, by thread id.
inline std::map<long, ThreadReading> read_threads(int pid) {
    std::map<long, ThreadReading> out;
    std::error_code ec;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
        ThreadReading r;
        const auto dir = it->path();
        std::ifstream comm(dir / "comm");
        if (!std::getline(comm, r.name)) continue;
        std::ifstream sched(dir / "schedstat");
        sched >> r.run_ns;
        std::ifstream status(dir / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                r.voluntary = std::stoull(line.substr(24));
            else if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                r.preempted = std::stoull(line.substr(27));
        }
        out[std::stol(dir.filename().string())] = r;
    }
    return out;
}

// The processor time all threads of `pid` have had, in seconds (threads that have ended are not
// counted: take it around work whose threads stay).
inline double run_seconds(int pid) {
    std::uint64_t ns = 0;
    for (const auto& [tid, r] : read_threads(pid)) ns += r.run_ns;
    return static_cast<double>(ns) / 1e9;
}

// What the threads of one name did between two readings.
struct ThreadGroupUse {
    std::string name;
    int threads = 0;
    std::uint64_t wakes = 0, preempted = 0;
    double cpu_ms = 0;
};

struct ThreadUse {
    std::vector<ThreadGroupUse> groups;  // the busiest first: by wake-ups, then CPU
    std::uint64_t wakes = 0;
    double cpu_ms = 0;
    int threads = 0;
};

// From `before` to `after`; a thread born in between counts from its start.
inline ThreadUse thread_use(const std::map<long, ThreadReading>& before, const std::map<long, ThreadReading>& after) {
    std::map<std::string, ThreadGroupUse> by_name;
    ThreadUse use;
    for (const auto& [tid, now] : after) {
        ThreadReading then;
        if (auto it = before.find(tid); it != before.end()) then = it->second;
        auto& g = by_name[now.name];
        g.name = now.name;
        ++g.threads;
        const std::uint64_t wakes = now.voluntary - std::min(now.voluntary, then.voluntary);
        g.wakes += wakes;
        g.preempted += now.preempted - std::min(now.preempted, then.preempted);
        const double ms = static_cast<double>(now.run_ns - std::min(now.run_ns, then.run_ns)) / 1e6;
        g.cpu_ms += ms;
        use.wakes += wakes;
        use.cpu_ms += ms;
        ++use.threads;
    }
    for (auto& [name, g] : by_name) use.groups.push_back(g);
    std::sort(use.groups.begin(), use.groups.end(), [](const ThreadGroupUse& a, const ThreadGroupUse& b) {
        return a.wakes != b.wakes ? a.wakes > b.wakes : a.cpu_ms > b.cpu_ms;
    });
    return use;
}

// "velk-conn x8 3.1/s 12.0 ms, ..." over `secs`: the groups that woke or ran, busiest first.
inline std::string thread_use_text(const ThreadUse& use, double secs, std::size_t at_most = 12) {
    std::string text;
    std::size_t shown = 0;
    for (const auto& g : use.groups) {
        if (g.wakes == 0 && g.cpu_ms < 0.05) continue;
        if (shown++ == at_most) {
            text += ", ...";
            break;
        }
        char item[160];
        std::snprintf(item, sizeof item, "%s%s x%d %.1f/s %.1f ms", text.empty() ? "" : ", ", g.name.c_str(), g.threads,
                      static_cast<double>(g.wakes) / secs, g.cpu_ms);
        text += item;
    }
    return text.empty() ? "no thread woke" : text;
}

}  // namespace velk::bench
