// Keystroke round trip against a real velkd on loopback: `send_pty_input` of one character to an
// idle `sh` until the echoed byte arrives in a binary output frame, as an independent client
// sees it. The same round trip on a bare PTY (no daemon) is printed as the floor.
// Given several velkd binaries (an old and a new build), it runs one daemon of each, and ttyd
// beside them when it is found, and types into them in turn, keystroke by keystroke, so every
// figure is taken under the same load of the machine. As root it runs in a session of its own at
// the servers' priority, as velk_bench_terminal_servers does. Figures are printed with the load
// average; nothing is asserted.
//
// Usage: velk_bench_echo_latency [samples=2000] [velkd binary...]   (VELK_BENCH_TTYD=path or "none")
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "echo_targets.hpp"
#include "proc_figures.hpp"
#include "terminal_servers.hpp"

namespace {

void print(const char* what, std::vector<double> us) {
    if (us.empty()) {
        std::printf("%s: no samples\n", what);
        return;
    }
    std::sort(us.begin(), us.end());
    std::printf("%s: p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms (%zu samples)\n", what,
                us[us.size() / 2] / 1000, us[us.size() * 9 / 10] / 1000, us[us.size() * 99 / 100] / 1000,
                us.back() / 1000, us.size());
}

std::vector<double> bare_pty(int samples) {
    bench::BarePtyTarget pty;
    return bench::type_by_turns({&pty}, samples).front();
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int samples = argc > 1 ? std::atoi(argv[1]) : 2000;
    std::vector<std::string> binaries(argv + std::min(argc, 2), argv + argc);
    if (binaries.empty()) binaries.emplace_back();  // the built one
    bench::own_session_at_server_priority();
    print("bare pty echo", bare_pty(samples));

    std::vector<std::unique_ptr<bench::EchoTarget>> targets;
    for (const auto& binary : binaries) targets.push_back(std::make_unique<bench::VelkdTarget>(binary));
    if (auto ttyd = bench::ttyd_binary(); !ttyd.empty()) targets.push_back(std::make_unique<bench::TtydTarget>(ttyd));
    std::vector<bench::EchoTarget*> turns;
    for (auto& t : targets) turns.push_back(t.get());
    const auto us = bench::type_by_turns(turns, samples);
    std::printf("load %s\n", velk::bench::load_average().c_str());
    for (std::size_t t = 0; t < targets.size(); ++t) print((targets[t]->name() + " keystroke echo").c_str(), us[t]);
    return 0;
}
