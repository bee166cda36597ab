// What a large client message costs the real velkd at its peak: the growth of its VmHWM while
// one or four authenticated clients at once each send one message, as a share of what they sent.
// Cases: a 200 MiB fs_upload (150 MiB of data, over the 25 MiB its kind allows: refused while it
// is read), a 32 MiB fs_upload (24 MiB of data, within it: decoded and written), and a 200 MiB
// send_input (a kind without a cap of its own). Each case runs on a fresh daemon, since the peak only grows. Figures are
// printed with the load average; nothing is asserted.
//
// Usage: velk_bench_large_message [runs=3]
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "proc_figures.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"

using namespace velk::test;

namespace {

constexpr const char* kToken = "large-message-bench-token";

using velk::bench::load_average;
using velk::bench::status_kib;

struct Case {
    const char* name;
    std::size_t payload;  // characters of the base64 data or of the input
    bool upload;          // fs_upload, else send_input
};

std::string message_for(const Case& c, const std::string& path) {
    if (!c.upload) {
        std::string m = R"({"type":"send_input","session_id":"5d8a6c1e-2b3f-4a7d-9e0c-1f2a3b4c5d6e","input":")";
        m.append(c.payload, 'x');
        return m + "\"}";
    }
    std::string m = R"({"type":"fs_upload","path":")" + path + R"(","request_id":"bench","data":")";
    m.append(c.payload / 4 * 4, 'Q');  // base64 without padding
    return m + "\"}";
}

// The peak growth of one run, in bytes, with `clients` sending at once.
long run_once(const Case& c, int clients) {
    TempDir dir;
    VelkdProcess::Options options;
    options.env["SPDLOG_LEVEL"] = "warn";
    options.extra_config = "token = " + toml_quoted(kToken) + "\n";
    VelkdProcess daemon(dir.path(), options);
    daemon.start();
    if (!daemon.wait_healthy()) {
        std::fprintf(stderr, "daemon did not start\n%s\n", daemon.stderr_text().c_str());
        std::exit(1);
    }
    std::vector<std::unique_ptr<WsTestClient>> conns;
    for (int i = 0; i < clients; ++i) {
        conns.push_back(std::make_unique<WsTestClient>(daemon.port(), Scripted{}));
        conns.back()->auth(kToken);
    }
    // Settled before the base is read: the first requests of a connection allocate too.
    for (auto& conn : conns) {
        conn->send_text(R"({"type":"list_sessions"})");
        conn->read_type("session_list", std::chrono::seconds(30));
    }
    const long base = status_kib(daemon.pid(), "VmHWM:");
    std::vector<std::thread> senders;
    for (int i = 0; i < clients; ++i) {
        senders.emplace_back([&, i] {
            std::string m = message_for(c, (dir.path() / ("upload-" + std::to_string(i))).string());
            conns[i]->send_text(m);
            std::string().swap(m);
            conns[i]->send_text(R"({"type":"list_sessions"})");
            conns[i]->read_type("session_list", std::chrono::seconds(300));
        });
    }
    for (auto& t : senders) t.join();
    const long peak = status_kib(daemon.pid(), "VmHWM:");
    return (peak - base) * 1024;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    const std::vector<Case> cases = {
        {"fs_upload of 200 MiB (150 MiB of data, over its 25 MiB cap)", 200u << 20, true},
        {"fs_upload of 32 MiB (24 MiB of data, within its cap)", 32u << 20, true},
        {"send_input of 200 MiB (no cap of its kind)", 200u << 20, false},
    };
    for (const auto& c : cases) {
        for (int clients : {1, 4}) {
            std::vector<double> ratios;
            long last = 0;
            for (int r = 0; r < runs; ++r) {
                const std::size_t sent = message_for(c, "/x").size() * static_cast<std::size_t>(clients);
                last = run_once(c, clients);
                ratios.push_back(static_cast<double>(last) / static_cast<double>(sent));
            }
            std::sort(ratios.begin(), ratios.end());
            std::printf("%s, %d at once: peak growth %.2fx what was sent (median of %d runs; max %.2fx, last %.1f MiB); "
                        "load %s\n",
                        c.name, clients, ratios[ratios.size() / 2], runs, ratios.back(),
                        static_cast<double>(last) / (1 << 20), load_average().c_str());
        }
    }
}
