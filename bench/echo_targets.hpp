#pragma once
// Keystroke round trips as a client of each server sees them, one keystroke at a time, so that
// several servers can be typed into by turns and every figure is taken under the same load.
#include <poll.h>
#include <pty.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flood_readers.hpp"
#include "raw_ws.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "terminal_servers.hpp"
#include "thread_figures.hpp"

namespace bench {

class EchoTarget {
public:
    virtual ~EchoTarget() = default;
    virtual std::string name() const = 0;
    // The round trip of keystroke `i` in µs; none when its echo did not come.
    virtual std::optional<double> sample(int i) = 0;
    // The server process typed into, whose threads' cost the typing is; 0 for none.
    virtual int server_pid() const { return 0; }
};

// A bare terminal with `sh` on it, read by the typist itself: the floor under any server.
class BarePtyTarget final : public EchoTarget {
public:
    BarePtyTarget() {
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ < 0) throw std::runtime_error("forkpty failed");
        if (pid_ == 0) {
            ::execl("/bin/sh", "sh", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        drain(300);
    }
    ~BarePtyTarget() override {
        ::close(master_);
        end_process(pid_);
    }
    std::string name() const override { return "bare pty"; }

    std::optional<double> sample(int i) override {
        if (i % kLineLength == 0) {
            (void)::write(master_, "\x15", 1);
            drain(50);
        }
        const char c = sample_char(i);
        const auto t0 = Clock::now();
        (void)::write(master_, &c, 1);
        char buf[4096];
        for (;;) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return std::nullopt;
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            if (std::find(buf, buf + n, c) != buf + n) break;
        }
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }

private:
    void drain(int ms) {
        char buf[4096];
        pollfd p{master_, POLLIN, 0};
        while (::poll(&p, 1, ms) > 0 && ::read(master_, buf, sizeof buf) > 0) {
        }
    }
    int master_ = -1;
    pid_t pid_ = -1;
};

// A client of velkd that follows and claims one session and types into it.
class VelkdEchoClient {
public:
    VelkdEchoClient(int port, std::string id) : client_(port), id_(std::move(id)) {
        client_.authenticate(kToken, "rtt");
        client_.send_text(R"({"type":"subscribe_output","session_id":")" + id_ + R"("})");
        client_.wait_text("\"attached\"");
        client_.send_text(R"({"type":"claim_session","session_id":")" + id_ +
                          R"(","client_name":null,"reclaim_connection_ids":[],"force":false})");
        client_.wait_text("\"session_updated\"");
        client_.parser.on_binary = [this](std::string_view piece, bool first, bool) {
            if (first) piece.remove_prefix(std::min<std::size_t>(25, piece.size()));
            if (want_ && piece.find(want_) != std::string_view::npos) seen_ = true;
        };
        read_until(Clock::now() + std::chrono::milliseconds(500));  // the prompt
    }

    std::optional<double> sample(int i) {
        if (i % kLineLength == 0) {
            // The whole 50 ms, as for the other targets: the last echo's mark would end it at once.
            want_ = 0;
            seen_ = false;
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
            pollfd p{client_.fd(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            ssize_t n = ::recv(client_.fd(), buf, sizeof buf, 0);
            if (n <= 0) return;
            client_.parser.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        }
    }
    void type(char ch) {
        std::string data = ch == '\x15' ? "\\u0015" : std::string(1, ch);
        client_.send_text(R"({"type":"send_pty_input","session_id":")" + id_ + R"(","data":")" + data + R"("})");
    }

    RawWs client_;
    std::string id_;
    char want_ = 0;
    bool seen_ = false;
};

// One daemon with one idle `sh` session, claimed and followed by its own client.
class VelkdTarget final : public EchoTarget {
public:
    explicit VelkdTarget(const std::string& binary) : binary_(binary) {
        velk::test::VelkdProcess::Options options;
        options.extra_config = "token = \"" + kToken + "\"\n";
        options.env["SPDLOG_LEVEL"] = "warn";
        options.binary = binary;
        daemon_.emplace(dir_.path(), options);
        daemon_->start();
        if (!daemon_->wait_healthy()) throw std::runtime_error("velkd did not start");
        creator_.emplace(port());
        creator_->authenticate(kToken, "creator");
        creator_->send_text(R"({"type":"new_session","working_dir":")" + work() +
                            R"(","mode":"pty","command":"/bin/sh"})");
        auto created = creator_->wait_text("\"session_created\"");
        if (!created) throw std::runtime_error("no session_created");
        client_.emplace(port(), created->substr(created->find("\"id\":\"") + 6, 36));
    }
    ~VelkdTarget() override {
        client_.reset();
        creator_.reset();
        if (daemon_) daemon_->stop();
    }

    std::string name() const override { return "velkd" + (binary_.empty() ? std::string() : " (" + binary_ + ")"); }
    int port() const { return daemon_->port(); }
    int pid() const { return daemon_->pid(); }
    int server_pid() const override { return pid(); }
    std::string work() const { return dir_.path().string(); }

    std::optional<double> sample(int i) override { return client_->sample(i); }

private:
    std::string binary_;
    velk::test::TempDir dir_;
    std::optional<velk::test::VelkdProcess> daemon_;
    std::optional<RawWs> creator_;
    std::optional<VelkdEchoClient> client_;
};

// ttyd with one client and its shell, typed into as its own clients type.
class TtydTarget final : public EchoTarget {
public:
    explicit TtydTarget(const std::string& binary) : server_(binary), ws_(TtydServer::open_client(server_.port())) {
        ws_->parser.on_binary = [this](std::string_view piece, bool first, bool) {
            if (first && !piece.empty()) piece.remove_prefix(1);
            if (want_ && piece.find(want_) != std::string_view::npos) seen_ = true;
        };
    }
    std::string name() const override { return "ttyd"; }
    int port() const { return server_.port(); }
    int pid() const { return server_.pid(); }
    int server_pid() const override { return pid(); }

    std::optional<double> sample(int i) override {
        if (i % kLineLength == 0) {
            want_ = 0;
            TtydServer::type(*ws_, "\x15");
            TtydServer::read_until(
                *ws_, [] { return false; }, std::chrono::milliseconds(50));
        }
        want_ = sample_char(i);
        seen_ = false;
        const auto t0 = Clock::now();
        TtydServer::type(*ws_, std::string(1, want_));
        TtydServer::read_until(
            *ws_, [this] { return seen_; }, std::chrono::seconds(10));
        if (!seen_) return std::nullopt;
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }

private:
    TtydServer server_;
    std::unique_ptr<RawWs> ws_;
    char want_ = 0;
    bool seen_ = false;
};

// The ttyd build shipped beside the project, unless VELK_BENCH_TTYD names another or "none".
inline std::string ttyd_binary() {
    if (const char* named = std::getenv("VELK_BENCH_TTYD")) return std::string(named) == "none" ? "" : named;
    for (const char* candidate : {"../shared/tools/ttyd", "../../shared/tools/ttyd", "/work/shared/tools/ttyd"})
        if (std::filesystem::exists(candidate)) return candidate;
    return "";
}

// What typing cost a target's server: its threads over the target's own turns, and how long
// those turns took.
struct TypingCost {
    double secs = 0;
    std::size_t keys = 0;
    velk::bench::ThreadUse use;
    // The server's processor time over its turns as a share of one processor.
    double share() const { return secs > 0 ? use.cpu_ms / 1000 / secs : 0; }
    // Its processor time a keystroke, in µs: the figure that does not depend on how fast a
    // server's echoes let its typist go on.
    double us_per_key() const { return keys > 0 ? use.cpu_ms * 1000 / static_cast<double>(keys) : 0; }
};

// `samples` keystrokes typed into every target by turns of `turn` keystrokes each; a target whose
// echo did not come is typed into no more. The round trips in µs, one list a target. Turns of
// one keystroke take every figure under the same load of the moment; longer turns type each
// target at its own pace, as one user types, which is what shows a cost that comes after so many
// keystrokes within so much time. With `costs`, what each target's turns cost its server (read
// around each turn: worth it for long turns only).
inline std::vector<std::vector<double>> type_by_turns(const std::vector<EchoTarget*>& targets, int samples,
                                                      int turn = 1, std::vector<TypingCost>* costs = nullptr) {
    std::vector<std::vector<double>> us(targets.size());
    std::vector<bool> stopped(targets.size(), false);
    if (costs) costs->assign(targets.size(), {});
    turn = std::max(1, turn);
    for (int from = 0; from < samples; from += turn)
        for (std::size_t t = 0; t < targets.size(); ++t) {
            const int pid = costs ? targets[t]->server_pid() : 0;
            std::map<long, velk::bench::ThreadReading> before;
            if (pid > 0) before = velk::bench::read_threads(pid);
            const auto t0 = Clock::now();
            const std::size_t typed = us[t].size();
            for (int i = from; i < std::min(samples, from + turn) && !stopped[t]; ++i) {
                if (auto rtt = targets[t]->sample(i))
                    us[t].push_back(*rtt);
                else
                    stopped[t] = true;
            }
            if (pid <= 0) continue;
            auto& cost = (*costs)[t];
            cost.keys += us[t].size() - typed;
            cost.secs += std::chrono::duration<double>(Clock::now() - t0).count();
            const auto use = velk::bench::thread_use(before, velk::bench::read_threads(pid));
            cost.use.cpu_ms += use.cpu_ms;
            cost.use.wakes += use.wakes;
            cost.use.threads = use.threads;
            for (const auto& g : use.groups) {
                auto it = std::find_if(cost.use.groups.begin(), cost.use.groups.end(),
                                       [&](const auto& have) { return have.name == g.name; });
                if (it == cost.use.groups.end()) {
                    cost.use.groups.push_back(g);
                    continue;
                }
                it->wakes += g.wakes;
                it->preempted += g.preempted;
                it->cpu_ms += g.cpu_ms;
            }
        }
    if (costs)
        for (auto& cost : *costs)
            std::sort(cost.use.groups.begin(), cost.use.groups.end(),
                      [](const auto& a, const auto& b) { return a.cpu_ms > b.cpu_ms; });
    return us;
}

}  // namespace bench
