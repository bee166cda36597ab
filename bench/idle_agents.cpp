// Idle structured agent sessions against a real velkd on loopback: N sessions, each with an agent
// process that took one turn and now waits on its input (a stand-in that reads its standard
// input and says nothing). Printed: the daemon's threads, RSS and descriptors with no session
// and with the N, and what one session costs. Nothing is asserted.
//
// Usage: velk_bench_idle_agents [--sessions N=1000] [--binary PATH]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "proc_figures.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"

using namespace velk::test;
namespace fs = std::filesystem;

namespace {

const std::string kToken = "bench-token";

struct Figures {
    long threads = 0, rss_kib = 0, fds = 0;
};

Figures figures(int pid) {
    return {velk::bench::thread_count(pid), velk::bench::status_kib(pid, "VmRSS:"), velk::bench::descriptor_count(pid)};
}

// Processes whose parent is `pid`.
int children_of(int pid) {
    int n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::ifstream in(entry.path() / "status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("PPid:", 0) != 0) continue;
            if (std::stoi(line.substr(5)) == pid) ++n;
            break;
        }
    }
    return n;
}

// Waits until `done` holds, up to `limit`; false at the limit.
template <typename Pred>
bool wait_for(Pred done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string session_id_of(const std::string& created) {
    auto at = created.find("\"id\":\"");
    if (at == std::string::npos) throw std::runtime_error("session_created without an id: " + created);
    return created.substr(at + 6, 36);
}

}  // namespace

int main(int argc, char** argv) {
    int sessions = 1000;
    std::string binary;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--sessions") == 0) sessions = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--binary") == 0) binary = argv[i + 1];
    }
    ::signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    const auto agent = dir.path() / "idle-agent";
    std::ofstream(agent) << "#!/bin/sh\nexec cat >/dev/null\n";
    fs::permissions(agent, fs::perms::owner_all);

    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kToken + "\"\n";
    options.env["SPDLOG_LEVEL"] = "warn";
    options.binary = binary;
    options.max_open_files = 16384;
    VelkdProcess daemon(dir.path(), options);
    daemon.start();
    if (!daemon.wait_healthy()) {
        std::fprintf(stderr, "velkd did not become healthy:\n%s\n", daemon.stderr_text().c_str());
        return 1;
    }
    const int pid = daemon.pid();
    WsTestClient owner(daemon.port(), kToken, "bench");
    const Figures idle = figures(pid);

    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < sessions; ++i) {
        const std::string name = "idle-" + std::to_string(i);
        owner.send_text(R"({"type":"new_session","working_dir":")" + dir.path().string() +
                        R"(","mode":"sdk","provider":"claude","name":")" + name + R"(","command":")" + agent.string() +
                        R"("})");
        auto created = owner.created_session(name, std::chrono::seconds(60));
        if (!created) {
            std::fprintf(stderr, "no session_created for %s\n", name.c_str());
            return 1;
        }
        const std::string id = session_id_of(*created);
        owner.send_text(R"({"type":"claim_session","session_id":")" + id +
                        R"(","client_name":null,"reclaim_connection_ids":[],"force":false})");
        owner.send_text(R"({"type":"send_input","session_id":")" + id + R"(","input":"hello"})");
    }
    if (!wait_for([&] { return children_of(pid) >= sessions; }, std::chrono::seconds(120))) {
        std::fprintf(stderr, "only %d of %d agents started\n", children_of(pid), sessions);
        return 1;
    }
    const double made_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Idle: no session writes anything; the daemon's figures settle once the last turn is in.
    Figures at = figures(pid);
    for (int round = 0; round < 20; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const Figures now = figures(pid);
        if (now.threads == at.threads && now.fds == at.fds) break;
        at = now;
    }
    std::printf("sessions=%d (made and given a turn in %.1f s)\n", sessions, made_s);
    std::printf("threads:     %ld idle, %ld with the sessions (+%ld)\n", idle.threads, at.threads,
                at.threads - idle.threads);
    std::printf("RSS:         %.1f MB idle, %.1f MB with the sessions: %.1f KiB per session\n", idle.rss_kib / 1024.0,
                at.rss_kib / 1024.0, static_cast<double>(at.rss_kib - idle.rss_kib) / sessions);
    std::printf("descriptors: %ld idle, %ld with the sessions: %.2f per session\n", idle.fds, at.fds,
                static_cast<double>(at.fds - idle.fds) / sessions);
    return 0;
}
