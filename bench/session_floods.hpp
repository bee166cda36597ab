#pragma once
// Typing beside sessions that flood, for the echo step's `sessions` load: the operator types into
// one session while others print without end, each server's floods made the way its own clients
// make them. velkd: each flooded session made, typed into and followed by a connection of its own
// that then stops reading (a viewer gone away). ttyd: a client each, read all the while (ttyd's
// terminal waits for its one client). tmux: a window each. A bare terminal is typed by turns under
// the same floods, the kernel's share of the figure. Also tmux as an echo target of the other loads.
#include <pty.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "echo_targets.hpp"
#include "flood_readers.hpp"
#include "raw_ws.hpp"
#include "support/test_support.hpp"
#include "terminal_servers.hpp"

namespace bench {

// A tmux server with one window, typed into through a client attached in a terminal, as its
// users type.
class TmuxTarget final : public EchoTarget {
public:
    TmuxTarget() : socket_((dir_.path() / "tmux.sock").string()) {
        const auto conf = dir_.path() / "tmux.conf";
        std::ofstream(conf) << "set -g status off\nset -g default-size 80x24\nset -g exit-empty off\n"
                            << (server_nice() != 0 ? "set -g default-command 'exec nice -n 10 /bin/sh'\n"
                                                   : "set -g default-command /bin/sh\n");
        run({"-f", conf.string(), "new-session", "-d", "-s", "bench", "-x", "80", "-y", "24"});
        server_pid_ = server_process();
        if (server_pid_ > 0) raise_session_share(server_pid_);
        winsize ws{24, 80, 0, 0};
        client_ = ::forkpty(&attached_, nullptr, nullptr, &ws);
        if (client_ < 0) throw std::runtime_error("forkpty failed");
        if (client_ == 0) {
            ::execlp("tmux", "tmux", "-S", socket_.c_str(), "attach", "-t", "bench:0", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        drain(500);  // the client draws the window first
    }
    ~TmuxTarget() override {
        if (attached_ >= 0) ::close(attached_);
        end_process(client_);
        run({"kill-server"});
    }
    std::string name() const override { return "tmux"; }
    int server_pid() const override { return server_pid_; }

    std::optional<double> sample(int i) override {
        if (i % kLineLength == 0) {
            (void)::write(attached_, "\x15", 1);
            drain(50);
        }
        const char c = sample_char(i);
        const auto t0 = Clock::now();
        (void)::write(attached_, &c, 1);
        char buf[65536];
        for (;;) {
            pollfd p{attached_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return std::nullopt;
            const ssize_t n = ::read(attached_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            if (std::find(buf, buf + n, c) != buf + n) break;
        }
        return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    }

    // A window more, running `command` (not shown to the attached client).
    void add_window(const std::string& command) { run({"new-window", "-d", "-t", "bench:", command}); }

private:
    void run(std::vector<std::string> args) {
        std::vector<std::string> argv{"tmux", "-S", socket_};
        argv.insert(argv.end(), args.begin(), args.end());
        ::waitpid(spawn_process(argv, server_nice()), nullptr, 0);
    }
    int server_process() {
        int out[2];
        if (::pipe(out) != 0) throw std::runtime_error("pipe");
        const pid_t p = spawn_process({"tmux", "-S", socket_, "display-message", "-p", "#{pid}"}, 0, -1, out[1]);
        ::close(out[1]);
        std::string text;
        char buf[64];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        ::waitpid(p, nullptr, 0);
        return text.empty() ? 0 : std::atoi(text.c_str());
    }
    void drain(int ms) {
        char buf[65536];
        pollfd p{attached_, POLLIN, 0};
        while (::poll(&p, 1, ms) > 0 && ::read(attached_, buf, sizeof buf) > 0) {
        }
    }

    velk::test::TempDir dir_;
    std::string socket_;
    int server_pid_ = 0;
    pid_t client_ = -1;
    int attached_ = -1;
};

// A flood that goes on until `stop` exists: `mb` MB after `mb` MB of Z.
inline std::string endless_flood_command(std::size_t mb, const std::filesystem::path& stop) {
    return "while [ ! -e " + stop.string() + " ]; do head -c " + std::to_string(mb * 1000 * 1000) +
           " /dev/zero | tr '\\000' '\\132'; done";
}

// Descriptors read and thrown away on a thread of their own; a WebSocket's pings are answered.
class Drain {
public:
    Drain() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}
    ~Drain() {
        stop_ = true;
        if (loop_.joinable()) loop_.join();
        ::close(epoll_);
    }
    void add(int fd, FrameParser* parser = nullptr) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        parsers_.push_back(parser);
        epoll_event e{EPOLLIN, {}};
        e.data.u64 = (static_cast<std::uint64_t>(parsers_.size() - 1) << 32) | static_cast<std::uint32_t>(fd);
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
    }
    void start() {
        if (!loop_.joinable()) loop_ = std::thread([this] { read(); });
    }

private:
    void read() {
        std::vector<char> buf(1 << 18);
        epoll_event events[64];
        while (!stop_) {
            const int n = ::epoll_wait(epoll_, events, 64, 100);
            for (int k = 0; k < n; ++k) {
                const int fd = static_cast<int>(events[k].data.u64 & 0xffffffffu);
                FrameParser* parser = parsers_[events[k].data.u64 >> 32];
                ssize_t got = 0;
                while ((got = ::read(fd, buf.data(), buf.size())) > 0) {
                    if (!parser) continue;
                    try {
                        parser->feed(std::string_view(buf.data(), static_cast<std::size_t>(got)));
                    } catch (const std::exception&) {
                        got = 0;
                        break;
                    }
                }
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
                    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
            }
        }
    }
    int epoll_;
    std::vector<FrameParser*> parsers_;
    std::atomic<bool> stop_{false};
    std::thread loop_;
};

// `count` sessions of one server flooding without end beside the one typed into; they stop
// (after the flood under way) once the object goes, and with their server.
class SessionFloods {
public:
    explicit SessionFloods(std::size_t mb) : stop_(dir_.path() / "stop"), command_(endless_flood_command(mb, stop_)) {}
    ~SessionFloods() {
        std::ofstream(stop_) << "stop\n";
        for (const auto& t : bare_) {
            ::close(t.master);
            end_process(t.pid);
        }
    }
    const std::string& command() const { return command_; }

    // velkd: a connection for each session, which makes it, follows its output, claims it,
    // types the flood and reads no more.
    void velkd(VelkdTarget& server, int count) {
        for (int i = 0; i < count; ++i) {
            Session s = new_shell(server.port(), server.work());
            s.owner->send_text(R"({"type":"subscribe_output","session_id":")" + s.id + R"("})");
            if (!s.owner->wait_text("\"attached\"")) throw std::runtime_error("no attached");
            type(s, command_ + "\n");
            velkd_.push_back(std::move(s));
        }
    }
    // ttyd: a client each, whose terminal prints the flood, read all the while.
    void ttyd(TtydTarget& server, int count) {
        for (int i = 0; i < count; ++i) {
            auto ws = TtydServer::open_client(server.port());
            TtydServer::type(*ws, command_ + "\n");
            ws->parser.on_binary = nullptr;
            drain_.add(ws->fd(), &ws->parser);
            ttyd_.push_back(std::move(ws));
        }
        drain_.start();
    }
    // tmux: a window each.
    void tmux(TmuxTarget& server, int count) {
        for (int i = 0; i < count; ++i) server.add_window(command_);
    }
    // Bare terminals, each read as fast as it prints.
    void bare(int count) {
        for (int i = 0; i < count; ++i) {
            int master = -1;
            winsize ws{24, 80, 0, 0};
            const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
            if (pid < 0) throw std::runtime_error("forkpty failed");
            if (pid == 0) {
                ::execl("/bin/sh", "sh", "-c", command_.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            bare_.push_back({pid, master});
            drain_.add(master);
        }
        drain_.start();
    }

private:
    struct Terminal {
        pid_t pid;
        int master;
    };
    velk::test::TempDir dir_;
    std::filesystem::path stop_;
    std::string command_;
    std::vector<Session> velkd_;
    std::vector<std::unique_ptr<RawWs>> ttyd_;
    std::vector<Terminal> bare_;
    Drain drain_;
};

}  // namespace bench
