// Session output through the session manager: PTY reader -> numbering, replay ring, broadcast ->
// capture task, with 1 and 50 busy sessions; and what an idle shell session costs the daemon.
//   velk_bench_session_output [MiB for the single session] [MiB per session with 50] [idle sessions]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "daemon/core/log.hpp"
#include "daemon/core/runtime.hpp"
#include "daemon/sessions/session_manager.hpp"

using namespace velk;
using Clock = std::chrono::steady_clock;

namespace {

long rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

template <typename T>
T run(Runtime& rt, boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(rt.executor(), std::move(a), boost::asio::use_future).get();
}

std::shared_ptr<sessions::SessionManager> make_manager(Runtime& rt) {
    sessions::SessionManagerSettings s;
    s.claude_bin = "claude";
    return sessions::SessionManager::create(rt.executor(), std::move(s));
}

// Starts `sessions` sessions that each print `mib` MiB, waits for all to end; MB/s overall.
double throughput(Runtime& rt, int sessions, long mib) {
    auto manager = make_manager(rt);
    auto done = manager->broadcasts().completion.subscribe();
    const std::string cmd = "sh -c \"head -c " + std::to_string(mib * 1024 * 1024) + " /dev/zero | tr '\\\\0' a\"";
    auto t0 = Clock::now();
    std::set<Uuid> ids;
    for (int i = 0; i < sessions; ++i) {
        sessions::SpawnRequest r;
        r.working_dir = "/tmp";
        r.command = cmd;
        ids.insert(run(rt, manager->spawner().spawn_session(std::move(r))).id);
    }
    std::size_t finished = 0;
    while (finished < ids.size()) {
        auto got = done.try_recv();
        if (got.status == RecvStatus::ok && ids.contains(got.value->session_id)) {
            ++finished;
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    for (const auto& id : ids) run(rt, manager->lifecycle().kill(id));
    return static_cast<double>(sessions) * static_cast<double>(mib) * 1.048576 / secs;
}

}  // namespace

int main(int argc, char** argv) {
    const long single_mib = argc > 1 ? std::stol(argv[1]) : 256;
    const long each_mib = argc > 2 ? std::stol(argv[2]) : 16;
    const int idle = argc > 3 ? std::stoi(argv[3]) : 100;
    // Left running until the process exits: reader threads may still post their last events.
    Runtime& rt = *new Runtime("velk-bench", 4);

    std::printf("1 busy session:   %8.1f MB/s (%ld MiB)\n", throughput(rt, 1, single_mib), single_mib);
    std::printf("50 busy sessions: %8.1f MB/s overall (%ld MiB each)\n", throughput(rt, 50, each_mib), each_mib);

    auto manager = make_manager(rt);
    // Warm up allocators and thread pools with one session first.
    {
        sessions::SpawnRequest r;
        r.working_dir = "/tmp";
        r.command = "sh";
        run(rt, manager->spawner().spawn_session(std::move(r)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    long before = rss_kib();
    for (int i = 0; i < idle; ++i) {
        sessions::SpawnRequest r;
        r.working_dir = "/tmp";
        r.command = "sh";
        run(rt, manager->spawner().spawn_session(std::move(r)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long after = rss_kib();
    std::printf("idle sh session:  %8.1f KiB of daemon RSS each (%d sessions; the shells themselves not counted)\n",
                static_cast<double>(after - before) / idle, idle);
    for (const auto& id : manager->lookups().list()) run(rt, manager->lifecycle().kill(id));
    manager.reset();
    return 0;
}
