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
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proc_figures.hpp"
#include "raw_ws.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "terminal_servers.hpp"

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

using bench::kLineLength;
using bench::sample_char;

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

class EchoTarget {
public:
    virtual ~EchoTarget() = default;
    virtual std::string name() const = 0;
    // The round trip of keystroke `i` in µs; none when its echo did not come.
    virtual std::optional<double> sample(int i) = 0;
};

// One daemon with one idle `sh` session, claimed and followed by its own client.
class VelkdTarget final : public EchoTarget {
public:
    explicit VelkdTarget(const std::string& binary) : binary_(binary) {
        VelkdProcess::Options options;
        options.extra_config = "token = \"" + kToken + "\"\n";
        options.env["SPDLOG_LEVEL"] = "warn";
        options.binary = binary;
        daemon_.emplace(dir_.path(), options);
        daemon_->start();
        if (!daemon_->wait_healthy()) throw std::runtime_error("velkd did not start");
        client_.emplace(daemon_->port());
        auto& c = *client_;
        c.authenticate(kToken, "rtt");
        c.send_text(R"({"type":"new_session","working_dir":")" + dir_.path().string() + R"(","mode":"pty","command":"/bin/sh"})");
        auto created = c.wait_text("\"session_created\"");
        if (!created) throw std::runtime_error("no session_created");
        id_ = created->substr(created->find("\"id\":\"") + 6, 36);
        c.send_text(R"({"type":"subscribe_output","session_id":")" + id_ + R"("})");
        c.wait_text("\"attached\"");
        c.send_text(R"({"type":"claim_session","session_id":")" + id_ +
                    R"(","client_name":null,"reclaim_connection_ids":[],"force":false})");
        c.wait_text("\"session_updated\"");
        c.parser.on_binary = [this](std::string_view piece, bool first, bool) {
            if (first) piece.remove_prefix(std::min<std::size_t>(25, piece.size()));
            if (want_ && piece.find(want_) != std::string_view::npos) seen_ = true;
        };
        read_until(Clock::now() + std::chrono::milliseconds(500));  // the prompt
    }
    ~VelkdTarget() override {
        if (daemon_) daemon_->stop();
    }

    std::string name() const override {
        return "velkd keystroke echo" + (binary_.empty() ? std::string() : " (" + binary_ + ")");
    }

    std::optional<double> sample(int i) override {
        if (i % kLineLength == 0) {
            want_ = 0;
            type('\x15');
            read_until(Clock::now() + std::chrono::milliseconds(50));
        }
        want_ = sample_char(i);
        seen_ = false;
        const auto t0 = Clock::now();
        type(want_);
        read_until(t0 + std::chrono::seconds(10));
        if (!seen_) return std::nullopt;
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }

private:
    void read_until(Clock::time_point until) {
        char buf[65536];
        while (!seen_) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return;
            pollfd p{client_->fd(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            ssize_t n = ::recv(client_->fd(), buf, sizeof buf, 0);
            if (n <= 0) return;
            client_->parser.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        }
    }
    void type(char ch) {
        std::string data = ch == '\x15' ? "\\u0015" : std::string(1, ch);
        client_->send_text(R"({"type":"send_pty_input","session_id":")" + id_ + R"(","data":")" + data + R"("})");
    }

    std::string binary_;
    TempDir dir_;
    std::optional<VelkdProcess> daemon_;
    std::optional<RawWs> client_;
    std::string id_;
    char want_ = 0;
    bool seen_ = false;
};

// ttyd with one client and its shell, typed into as its own clients type.
class TtydTarget final : public EchoTarget {
public:
    explicit TtydTarget(const std::string& binary) : server_(binary), ws_(bench::TtydServer::open_client(server_.port())) {
        ws_->parser.on_binary = [this](std::string_view piece, bool first, bool) {
            if (first && !piece.empty()) piece.remove_prefix(1);
            if (want_ && piece.find(want_) != std::string_view::npos) seen_ = true;
        };
    }
    std::string name() const override { return "ttyd keystroke echo"; }

    std::optional<double> sample(int i) override {
        if (i % kLineLength == 0) {
            want_ = 0;
            bench::TtydServer::type(*ws_, "\x15");
            bench::TtydServer::read_until(*ws_, [] { return false; }, std::chrono::milliseconds(50));
        }
        want_ = sample_char(i);
        seen_ = false;
        const auto t0 = Clock::now();
        bench::TtydServer::type(*ws_, std::string(1, want_));
        bench::TtydServer::read_until(*ws_, [this] { return seen_; }, std::chrono::seconds(10));
        if (!seen_) return std::nullopt;
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }

private:
    bench::TtydServer server_;
    std::unique_ptr<RawWs> ws_;
    char want_ = 0;
    bool seen_ = false;
};

// The ttyd build shipped beside the project, unless VELK_BENCH_TTYD names another or "none".
std::string ttyd_binary() {
    if (const char* named = std::getenv("VELK_BENCH_TTYD")) return std::string(named) == "none" ? "" : named;
    for (const char* candidate : {"../shared/tools/ttyd", "../../shared/tools/ttyd", "/work/shared/tools/ttyd"})
        if (std::filesystem::exists(candidate)) return candidate;
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int samples = argc > 1 ? std::atoi(argv[1]) : 2000;
    std::vector<std::string> binaries(argv + std::min(argc, 2), argv + argc);
    if (binaries.empty()) binaries.emplace_back();  // the built one
    bench::own_session_at_server_priority();
    print("bare pty echo", bare_pty(samples));

    std::vector<std::unique_ptr<EchoTarget>> targets;
    for (const auto& binary : binaries) targets.push_back(std::make_unique<VelkdTarget>(binary));
    if (auto ttyd = ttyd_binary(); !ttyd.empty()) targets.push_back(std::make_unique<TtydTarget>(ttyd));
    std::vector<std::vector<double>> us(targets.size());
    std::vector<bool> stopped(targets.size(), false);
    for (int i = 0; i < samples; ++i)
        for (std::size_t t = 0; t < targets.size(); ++t) {
            if (stopped[t]) continue;
            if (auto rtt = targets[t]->sample(i)) us[t].push_back(*rtt);
            else stopped[t] = true;
        }
    std::printf("load %s\n", velk::bench::load_average().c_str());
    for (std::size_t t = 0; t < targets.size(); ++t)
        print(targets[t]->name().c_str(), us[t]);
    return 0;
}
