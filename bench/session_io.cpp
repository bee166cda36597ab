// Session I/O against a real velkd on loopback:
//   1. output throughput of one busy PTY to 1, 10 and 100 subscribed WebSocket clients;
//   2. keystroke round trip, SendPtyInput to the echoed byte in a binary frame (p50, p99);
//   3. daemon memory (VmRSS) with 100 idle shell sessions.
// Figures are printed; nothing is asserted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"

using namespace velk::test;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken = "bench-token";

std::string new_shell(WsTestClient& c, const std::string& dir) {
    c.send_text(R"({"type":"new_session","working_dir":")" + dir + R"(","mode":"pty","command":"/bin/sh"})");
    auto created = c.next_of_type("session_created", std::chrono::seconds(60));
    if (!created) return {};
    auto pos = created->find("\"id\":\"");
    return created->substr(pos + 6, 36);
}

void claim(WsTestClient& c, const std::string& id) {
    c.send_text(R"({"type":"claim_session","session_id":")" + id +
                R"(","client_name":null,"reclaim_connection_ids":[],"force":false})");
    c.next_of_type("session_updated");
}

void type(WsTestClient& c, const std::string& id, const std::string& text) {
    c.send_text(R"({"type":"send_pty_input","session_id":")" + id + R"(","data":")" + text + R"("})");
}

long rss_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Bytes of output each client received until it saw `marker`.
double throughput(VelkdProcess& d, const std::string& dir, int clients) {
    auto owner = std::make_unique<WsTestClient>(d.port(), kToken, "owner");
    const auto id = new_shell(*owner, dir);
    std::vector<std::unique_ptr<WsTestClient>> subs;
    for (int i = 0; i < clients; ++i) {
        subs.push_back(std::make_unique<WsTestClient>(d.port(), kToken, "sub"));
        subs.back()->send_text(R"({"type":"subscribe_output","session_id":")" + id + R"("})");
        subs.back()->next_of_type("attached");
    }
    claim(*owner, id);
    const std::size_t total = 8u << 20;
    const auto start = Clock::now();
    type(*owner, id, "head -c " + std::to_string(total) + " /dev/zero | tr '\\\\0' z; echo; echo end-$((9*9))\\n");
    double sum_mb_s = 0;
    for (auto& s : subs) {
        std::size_t bytes = 0;
        std::string tail;
        int idle = 0;
        while (idle < 12) {
            auto f = s->next([](const WsFrame& f) { return f.binary; }, std::chrono::seconds(5));
            if (!f) {
                // A client that shed output catches up on the next frame: give it one.
                ++idle;
                type(*owner, id, "echo end-$((9*9))\\n");
                continue;
            }
            auto out = parse_output_frame(*f);
            if (!out) continue;
            bytes += out->bytes.size();
            tail = (tail + out->bytes).substr(std::max<std::size_t>(tail.size() + out->bytes.size(), 16) - 16);
            if (tail.find("end-81") != std::string::npos) break;
        }
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        sum_mb_s += bytes / secs / 1e6;
    }
    owner->send_text(R"({"type":"kill_session","session_id":")" + id + R"("})");
    owner->next_of_type("session_killed");
    return sum_mb_s / clients;
}

}  // namespace

// Arguments: the client counts of the throughput runs (default 1 10 100; 0 skips them).
int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    TempDir dir;
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kToken + "\"\n";
    options.env["SPDLOG_LEVEL"] = "warn";
    VelkdProcess d(dir.path(), options);
    d.start();
    if (!d.wait_healthy()) return 1;
    const std::string work = dir.path().string();

    std::vector<int> counts{1, 10, 100};
    if (argc > 1) {
        counts.clear();
        for (int i = 1; i < argc; ++i)
            if (int n = std::atoi(argv[i]); n > 0) counts.push_back(n);
    }
    for (int n : counts) std::printf("throughput, %3d clients: %8.1f MB/s per client\n", n, throughput(d, work, n));

    {
        WsTestClient c(d.port(), kToken, "rtt");
        const auto id = new_shell(c, work);
        c.send_text(R"({"type":"subscribe_output","session_id":")" + id + R"("})");
        c.next_of_type("attached");
        claim(c, id);
        std::vector<double> us;
        for (int i = 0; i < 500; ++i) {
            const char ch = static_cast<char>('a' + i % 26);
            const auto t0 = Clock::now();
            type(c, id, std::string(1, ch));
            auto f = c.next([&](const WsFrame& f) {
                auto o = parse_output_frame(f);
                return o && o->bytes.find(ch) != std::string::npos;
            });
            if (!f) break;
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        std::sort(us.begin(), us.end());
        if (!us.empty())
            std::printf("keystroke round trip: p50 %.0f us, p99 %.0f us (%zu samples)\n", us[us.size() / 2],
                        us[us.size() * 99 / 100], us.size());
    }

    {
        const long before = rss_kib(d.pid());
        WsTestClient c(d.port(), kToken, "idle");
        for (int i = 0; i < 100; ++i) new_shell(c, work);
        std::printf("daemon VmRSS: %ld KiB before, %ld KiB with 100 idle sessions\n", before, rss_kib(d.pid()));
    }
    d.stop();
    return 0;
}
