// Keystroke round trip against a real velkd on loopback: `send_pty_input` of one character to an
// idle `sh` until the echoed byte arrives in a binary output frame, as an independent client
// sees it. The same round trip on a bare PTY (no daemon) is printed as the floor.
// Figures are printed; nothing is asserted.
//
// Usage: velk_bench_echo_latency [samples=2000]
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "raw_ws.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"

using namespace velk::test;
using bench::Clock;
using bench::RawWs;

namespace {

const std::string kToken = "bench-token";

void print(const char* what, std::vector<double> us) {
    if (us.empty()) {
        std::printf("%s: no samples\n", what);
        return;
    }
    std::sort(us.begin(), us.end());
    std::printf("%s: p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, max %.3f ms (%zu samples)\n", what, us[us.size() / 2] / 1000,
                us[us.size() * 9 / 10] / 1000, us[us.size() * 99 / 100] / 1000, us.back() / 1000, us.size());
}

// Characters typed on one line; the line is killed (^U) before it grows long.
char sample_char(int i) { return static_cast<char>('a' + i % 26); }
constexpr int kLineLength = 200;

std::vector<double> bare_pty(int samples) {
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        ::execl("/bin/sh", "sh", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    auto drain = [&](int ms) {
        char buf[4096];
        pollfd p{master, POLLIN, 0};
        while (::poll(&p, 1, ms) > 0 && ::read(master, buf, sizeof buf) > 0) {
        }
    };
    drain(300);
    std::vector<double> us;
    for (int i = 0; i < samples; ++i) {
        if (i % kLineLength == 0) {
            (void)::write(master, "\x15", 1);
            drain(50);
        }
        const char c = sample_char(i);
        const auto t0 = Clock::now();
        (void)::write(master, &c, 1);
        char buf[4096];
        bool seen = false;
        while (!seen) {
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            seen = std::find(buf, buf + n, c) != buf + n;
        }
        if (!seen) break;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    ::close(master);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return us;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int samples = argc > 1 ? std::atoi(argv[1]) : 2000;
    print("bare pty echo", bare_pty(samples));

    TempDir dir;
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kToken + "\"\n";
    options.env["SPDLOG_LEVEL"] = "warn";
    VelkdProcess d(dir.path(), options);
    d.start();
    if (!d.wait_healthy()) return 1;

    RawWs c(d.port());
    c.authenticate(kToken, "rtt");
    c.send_text(R"({"type":"new_session","working_dir":")" + dir.path().string() + R"(","mode":"pty","command":"/bin/sh"})");
    auto created = c.wait_text("\"session_created\"");
    if (!created) return 1;
    const std::string id = created->substr(created->find("\"id\":\"") + 6, 36);
    c.send_text(R"({"type":"subscribe_output","session_id":")" + id + R"("})");
    c.wait_text("\"attached\"");
    c.send_text(R"({"type":"claim_session","session_id":")" + id +
                R"(","client_name":null,"reclaim_connection_ids":[],"force":false})");
    c.wait_text("\"session_updated\"");

    char want = 0;
    bool seen = false;
    c.parser.on_binary = [&](std::string_view piece, bool first, bool) {
        if (first) piece.remove_prefix(std::min<std::size_t>(25, piece.size()));
        if (want && piece.find(want) != std::string_view::npos) seen = true;
    };
    auto read_until = [&](Clock::time_point until) {
        char buf[65536];
        while (!seen) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return;
            pollfd p{c.fd(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
            if (n <= 0) return;
            c.parser.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        }
    };
    auto type = [&](char ch) {
        std::string data = ch == '\x15' ? "\\u0015" : std::string(1, ch);
        c.send_text(R"({"type":"send_pty_input","session_id":")" + id + R"(","data":")" + data + R"("})");
    };
    read_until(Clock::now() + std::chrono::milliseconds(500));  // the prompt

    std::vector<double> us;
    for (int i = 0; i < samples; ++i) {
        if (i % kLineLength == 0) {
            want = 0;
            type('\x15');
            read_until(Clock::now() + std::chrono::milliseconds(50));
        }
        want = sample_char(i);
        seen = false;
        const auto t0 = Clock::now();
        type(want);
        read_until(t0 + std::chrono::seconds(10));
        if (!seen) break;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    print("velkd keystroke echo", us);
    d.stop();
    return 0;
}
