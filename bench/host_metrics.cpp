// Cost of the host metrics and of /metrics:
//   1. one host sample (/proc reads, statvfs of every mount), in-process;
//   2. a /metrics scrape over loopback against a real velkd holding 100 shell sessions.
// Figures are printed; nothing is asserted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "daemon/metrics/host_sampler.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"

using namespace velk::test;
using Clock = std::chrono::steady_clock;

namespace {

// Measures two things in turn with the same timing helper. The sampler runs inside this process
// before any daemon exists, so the sessions made later cannot disturb it. Then a daemon is
// started, filled with shells through one WebSocket connection, and scraped over HTTP.
const std::string kToken = "bench-token";

struct Stats {
    double p50_us, p99_us, mean_us;
};

// Needs at least one sample. For 200 samples p50 is index 100 and p99 index 198; for 500 they are
// 250 and 495.
Stats stats(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double v : us) sum += v;
    return {us[us.size() / 2], us[us.size() * 99 / 100], sum / static_cast<double>(us.size())};
}

// Calls run back to back with no warm-up, so the first one counts too. Storing a sample happens
// after its clock reading and is not timed.
template <typename Fn>
Stats time_each(int n, Fn&& fn) {
    std::vector<double> us;
    us.reserve(n);
    for (int i = 0; i < n; ++i) {
        auto start = Clock::now();
        fn();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return stats(std::move(us));
}

}  // namespace

int main() {
    velk::metrics::HostSampler sampler;
    auto sample = time_each(200, [&] { sampler.sample(); });
    std::printf("host sample: p50 %.1f us, p99 %.1f us, mean %.1f us (%zu mounts)\n", sample.p50_us, sample.p99_us,
                sample.mean_us, velk::platform::read_disks().size());

    TempDir dir;
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kToken + "\"\n";
    VelkdProcess daemon(dir.path(), options);
    daemon.start();
    if (!daemon.wait_healthy()) {
        std::fprintf(stderr, "velkd did not start:\n%s\n", daemon.stderr_text().c_str());
        return 1;
    }
    WsTestClient owner(daemon.port(), kToken, "bench");
    // Waiting for each answer before the next request means that all 100 sessions exist when
    // scraping begins.
    for (int i = 0; i < 100; ++i) {
        owner.send_text(R"({"type":"new_session","working_dir":")" + dir.path().string() +
                        R"(","mode":"pty","command":"/bin/sh"})");
        if (!owner.next_of_type("session_created", std::chrono::seconds(60))) {
            std::fprintf(stderr, "session %d was not created\n", i);
            return 1;
        }
    }
    const std::vector<std::pair<std::string, std::string>> auth = {{"Authorization", "Bearer " + kToken}};
    std::string body;
    // Each scrape overwrites the body, so the text printed at the end is that of the last one.
    auto scrape = time_each(500, [&] { body = http_request(daemon.port(), "GET", "/metrics", auth).body; });
    std::printf(
        "/metrics scrape with 100 sessions (loopback, new connection each): p50 %.1f us, p99 %.1f us, mean %.1f us\n",
        scrape.p50_us, scrape.p99_us, scrape.mean_us);
    std::printf("%s", body.c_str());
    return 0;
}
