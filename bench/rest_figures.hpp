#pragma once
// A terminal server at rest with nothing open: how long it took to start (to its first answer),
// and, after a while idle, its threads, RSS and how often each of its threads wakes.
#include <signal.h>
#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "first_answer.hpp"
#include "proc_figures.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "terminal_servers.hpp"
#include "thread_figures.hpp"

namespace bench {

struct RestFigures {
    double start_ms = 0;
    long threads = 0, rss_kib = 0;
    long anon_kib = 0;  // of the RSS, what is no file's (heap, stacks): the rest is code and data mapped from files
    double wakes_per_s = 0, cpu_ms_per_s = 0;
    velk::bench::ThreadUse use;
    double secs = 0;
};

// After `rest` seconds idle, `window` seconds of `pid`'s threads.
inline void measure_rest(int pid, int rest, int window, RestFigures& f) {
    std::this_thread::sleep_for(std::chrono::seconds(rest));
    const auto before = velk::bench::read_threads(pid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(window));
    const auto after = velk::bench::read_threads(pid);
    f.secs = std::chrono::duration<double>(Clock::now() - t0).count();
    f.use = velk::bench::thread_use(before, after);
    f.threads = velk::bench::thread_count(pid);
    f.rss_kib = velk::bench::status_kib(pid, "VmRSS:");
    f.anon_kib = velk::bench::status_kib(pid, "RssAnon:");
    f.wakes_per_s = static_cast<double>(f.use.wakes) / f.secs;
    f.cpu_ms_per_s = f.use.cpu_ms / f.secs;
}

// velkd from exec to the first 200 of /health, then at rest with no client; with a [cluster]
// table (with no members) when `cluster_table`.
inline RestFigures velkd_at_rest(const std::string& binary, int rest, int window, bool cluster_table = false) {
    velk::test::TempDir dir;
    velk::test::VelkdProcess::Options options;
    options.extra_config = "token = \"" + kToken + "\"\n";
    options.env["SPDLOG_LEVEL"] = "warn";
    options.binary = binary;
    options.direct_spawn = true;
    options.cluster_section = cluster_table;
    velk::test::VelkdProcess d(dir.path(), options);
    RestFigures f;
    d.start();
    f.start_ms = ms_to_first_200(d.spawned_at(), d.port(), "/health");
    measure_rest(d.pid(), rest, window, f);
    d.stop();
    return f;
}

// ttyd from exec to the first 200 of its page, then at rest with no client.
inline RestFigures ttyd_at_rest(const std::string& binary, int rest, int window) {
    const int port = free_port();
    std::vector<std::string> argv{binary, "-i", "lo", "-p", std::to_string(port), "-W"};
    if (server_nice() != 0) argv.insert(argv.end(), {"nice", "-n", "10"});
    argv.push_back("/bin/sh");
    RestFigures f;
    const auto t0 = Clock::now();
    const pid_t pid = spawn_process(argv, server_nice());
    f.start_ms = ms_to_first_200(t0, port, "/");
    measure_rest(pid, rest, window, f);
    end_process(pid);
    return f;
}

// The process whose command line holds `text`, other than this one; 0 when none.
inline int process_with_argument(const std::string& text) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0])) || std::stoi(name) == ::getpid())
            continue;
        std::ifstream in(it->path() / "cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (cmdline.find(text) != std::string::npos) return std::stoi(name);
    }
    return 0;
}

// A tmux server from exec until its `start-server` has its answer (a server with no session,
// kept by exit-empty off), then at rest with no client.
inline RestFigures tmux_at_rest(int rest, int window) {
    velk::test::TempDir dir;
    const std::string socket = (dir.path() / "tmux.sock").string();
    const auto conf = dir.path() / "tmux.conf";
    std::ofstream(conf) << "set -g exit-empty off\nset -g status off\n";
    RestFigures f;
    const auto t0 = Clock::now();
    const pid_t starter = spawn_process({"tmux", "-S", socket, "-f", conf.string(), "start-server"}, server_nice());
    ::waitpid(starter, nullptr, 0);
    f.start_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (const int pid = process_with_argument(socket); pid > 0) {
        raise_session_share(pid);
        measure_rest(pid, rest, window, f);
    }
    const pid_t killer = spawn_process({"tmux", "-S", socket, "kill-server"}, 0);
    ::waitpid(killer, nullptr, 0);
    return f;
}

}  // namespace bench
