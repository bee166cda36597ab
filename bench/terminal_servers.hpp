#pragma once
// The three terminal servers the terminal_servers benchmark runs side by side: velkd, tmux (one
// server, every pane on one event loop) and ttyd (a terminal per WebSocket client), each driven
// the way its own clients drive it. Every server runs at the priority velkd gives itself (nice
// -10 as root) and starts its shells at nice 0, as velkd does.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "flood_readers.hpp"
#include "raw_ws.hpp"

namespace bench {

// The niceness velkd takes when it may (it runs as root): the anchors get the same.
inline int server_nice() { return ::geteuid() == 0 ? -10 : 0; }

// The kernel shares the CPU between sessions (autogroups) first and by nice value only inside
// each, so on a shared machine the servers' nice -10 counted for nothing against other
// sessions' work, and the hundred readers of a flood got too small a share to keep up. The
// benchmark's session, and a server's own session (tmux makes one), take the servers' priority.
inline void raise_session_share(pid_t pid) {
    if (server_nice() != 0) std::ofstream("/proc/" + std::to_string(pid) + "/autogroup") << server_nice();
}

// Runs the rest of the program in a session of its own at the servers' priority, so the
// session it was started from (and whatever else runs in it) keeps its share.
inline void own_session_at_server_priority() {
    if (server_nice() == 0) return;
    if (::getsid(0) != ::getpid()) {
        const pid_t child = ::fork();
        if (child < 0) throw std::runtime_error("fork failed");
        if (child > 0) {
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
        }
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::setsid();
    }
    raise_session_share(::getpid());
}

// Starts `argv` with its standard streams on /dev/null (or `in`/`out`) at `nice`; returns its pid.
inline pid_t spawn_process(const std::vector<std::string>& argv, int nice, int in = -1, int out = -1) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(in >= 0 ? in : null, 0);
        ::dup2(out >= 0 ? out : null, 1);
        ::dup2(null, 2);
        if (nice != 0) ::setpriority(PRIO_PROCESS, 0, nice);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

inline void end_process(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

inline int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A character typed on one line of a shell; the line is killed (^U) before it grows long.
inline char sample_char(int i) { return static_cast<char>('a' + i % 26); }
inline constexpr int kLineLength = 200;

// Echo round trips on a client end that is a plain descriptor (a tmux client's terminal): write
// one character, read until it comes back.
inline std::vector<double> echo_on_fd(int fd, int samples) {
    auto drain = [&](int ms) {
        char buf[65536];
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, ms) > 0 && ::read(fd, buf, sizeof buf) > 0) {
        }
    };
    std::vector<double> us;
    for (int i = 0; i < samples; ++i) {
        if (i % kLineLength == 0) {
            (void)::write(fd, "\x15", 1);
            drain(100);
        }
        const char c = sample_char(i);
        const auto t0 = Clock::now();
        (void)::write(fd, &c, 1);
        bool seen = false;
        char buf[65536];
        while (!seen) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) break;
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            seen = std::find(buf, buf + n, c) != buf + n;
        }
        if (!seen) break;
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return us;
}

class TerminalServer {
public:
    virtual ~TerminalServer() = default;
    virtual std::string name() const = 0;
    // The server process whose threads, memory, descriptors and CPU are counted (not its shells).
    virtual int pid() const = 0;
    // One more idle shell; returns once the server has answered for it (what answers is each
    // server's own: see the subclasses).
    virtual void add_session() = 0;
    // Time to list every session, in ms, where the server has such a request.
    virtual std::optional<double> list_ms() = 0;
    // Keystroke round trips in µs in the newest session, as a client of the server sees them.
    virtual std::vector<double> echo(int samples) = 0;
};

// One tmux server: every session a window of one tmux session, made through a control-mode
// client (attached to a session of its own, so the windows' output is not sent to it). A window
// is made once its %end arrives. Echo goes through a tmux client attached in a terminal.
class TmuxServer : public TerminalServer {
public:
    explicit TmuxServer(const std::filesystem::path& dir) : socket_((dir / "tmux.sock").string()) {
        const auto conf = dir / "tmux.conf";
        std::ofstream(conf) << "set -g status off\nset -g default-size 80x24\nset -g exit-empty off\n"
                            << (server_nice() != 0 ? "set -g default-command 'exec nice -n 10 /bin/sh'\n"
                                                   : "set -g default-command /bin/sh\n");
        run({"-f", conf.string(), "new-session", "-d", "-s", "ctl", "-x", "80", "-y", "24", "cat"});
        run({"new-session", "-d", "-s", "bench", "-x", "80", "-y", "24"});
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
        control_ = spawn_process({"tmux", "-S", socket_, "-C", "attach", "-t", "ctl"}, 0, in[0], out[1]);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
        read_block();  // the answer to the attach itself
        command("display-message -p '#{pid}'");
        server_pid_ = std::stoi(last_reply_.empty() ? "0" : last_reply_.front());
        if (server_pid_ > 0) raise_session_share(server_pid_);
        windows_ = 1;
    }
    ~TmuxServer() override {
        if (attached_ >= 0) ::close(attached_);
        end_process(client_);
        ::close(to_);
        ::close(from_);
        end_process(control_);
        run({"kill-server"});
    }

    std::string name() const override { return "tmux"; }
    int pid() const override { return server_pid_; }
    void add_session() override {
        // The first session is the window the tmux session opened with.
        if (sessions_++ == 0) return;
        command("new-window -d -t bench:");
        ++windows_;
    }
    std::optional<double> list_ms() override {
        const auto t0 = Clock::now();
        command("list-windows -t bench");
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    std::vector<double> echo(int samples) override {
        winsize ws{24, 80, 0, 0};
        const std::string target = "bench:" + std::to_string(windows_ - 1);
        client_ = ::forkpty(&attached_, nullptr, nullptr, &ws);
        if (client_ == 0) {
            ::execlp("tmux", "tmux", "-S", socket_.c_str(), "attach", "-t", target.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The client draws the window first.
        char buf[65536];
        pollfd p{attached_, POLLIN, 0};
        while (::poll(&p, 1, 500) > 0 && ::read(attached_, buf, sizeof buf) > 0) {
        }
        return echo_on_fd(attached_, samples);
    }

private:
    void run(std::vector<std::string> args) {
        std::vector<std::string> argv{"tmux", "-S", socket_};
        argv.insert(argv.end(), args.begin(), args.end());
        ::waitpid(spawn_process(argv, server_nice()), nullptr, 0);
    }
    // One command of the control client; its reply lines are kept in last_reply_.
    void command(const std::string& text) {
        send_all_fd(text + "\n");
        read_block();
    }
    void read_block() {
        last_reply_.clear();
        bool in_block = false;
        for (;;) {
            auto line = read_line();
            if (!line) throw std::runtime_error("tmux control client ended");
            if (line->rfind("%begin", 0) == 0) {
                in_block = true;
            } else if (line->rfind("%end", 0) == 0 || line->rfind("%error", 0) == 0) {
                if (in_block) return;
            } else if (in_block) {
                last_reply_.push_back(*line);
            }
        }
    }
    void send_all_fd(const std::string& s) {
        std::size_t done = 0;
        while (done < s.size()) {
            ssize_t n = ::write(to_, s.data() + done, s.size() - done);
            if (n <= 0) throw std::runtime_error("tmux control write");
            done += static_cast<std::size_t>(n);
        }
    }
    std::optional<std::string> read_line() {
        for (;;) {
            auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            char buf[65536];
            ssize_t n = ::read(from_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    std::string socket_;
    pid_t control_ = -1;
    int to_ = -1, from_ = -1;
    std::string buffer_;
    std::vector<std::string> last_reply_;
    int server_pid_ = 0;
    int sessions_ = 0;
    int windows_ = 0;
    pid_t client_ = -1;
    int attached_ = -1;
};

// One ttyd: every session a WebSocket client with its own shell. A session is made once its
// first output (the shell's prompt) arrives: ttyd answers nothing before. ttyd pings its clients
// and drops those that do not answer: a thread reads every idle client and answers for it.
class TtydServer : public TerminalServer {
public:
    explicit TtydServer(const std::string& binary) : port_(free_port()), epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        std::vector<std::string> argv{binary, "-i", "lo", "-p", std::to_string(port_), "-W"};
        if (server_nice() != 0) argv.insert(argv.end(), {"nice", "-n", "10"});
        argv.push_back("/bin/sh");
        pid_ = spawn_process(argv, server_nice());
        for (int i = 0; i < 500; ++i) {
            try {
                RawWs probe(port_, 0, "127.0.0.1", "tty");
                return;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        throw std::runtime_error("ttyd did not start");
    }
    ~TtydServer() override {
        stop_ = true;
        if (keeper_.joinable()) keeper_.join();
        ::close(epoll_);
        clients_.clear();
        end_process(pid_);
    }

    std::string name() const override { return "ttyd"; }
    int pid() const override { return pid_; }
    int port() const { return port_; }

    // A connected client whose shell runs; its first output has been read.
    static std::unique_ptr<RawWs> open_client(int port) {
        auto ws = std::make_unique<RawWs>(port, 0, "127.0.0.1", "tty");
        bool output = false;
        ws->parser.on_binary = [&](std::string_view piece, bool first, bool) {
            if (first && !piece.empty() && piece[0] == '0') output = true;
        };
        ws->send_text(R"({"AuthToken":"","columns":80,"rows":24})");
        read_until(
            *ws, [&] { return output; }, std::chrono::seconds(30));
        ws->parser.on_binary = nullptr;
        if (!output) throw std::runtime_error("ttyd sent no output");
        return ws;
    }
    // Reads `ws` until `done` holds or the time is up.
    template <typename Done>
    static void read_until(RawWs& ws, Done done, std::chrono::milliseconds limit) {
        const auto until = Clock::now() + limit;
        char buf[65536];
        while (!done()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return;
            pollfd p{ws.fd(), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            ssize_t n = ::recv(ws.fd(), buf, sizeof buf, 0);
            if (n <= 0) return;
            ws.parser.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        }
    }
    static void type(RawWs& ws, std::string_view text) { ws.send_binary("0" + std::string(text)); }

    void add_session() override {
        clients_.push_back(open_client(port_));
        epoll_event e{EPOLLIN, {}};
        e.data.ptr = clients_.back().get();
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, clients_.back()->fd(), &e);
        if (!keeper_.joinable()) keeper_ = std::thread([this] { keep_clients(); });
    }
    std::optional<double> list_ms() override { return std::nullopt; }
    std::vector<double> echo(int samples) override {
        auto& ws = *clients_.back();
        // Read here from now on, not by the keeper.
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, ws.fd(), nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        char want = 0;
        bool seen = false;
        ws.parser.on_binary = [&](std::string_view piece, bool first, bool) {
            if (first && !piece.empty()) piece.remove_prefix(1);
            if (want && piece.find(want) != std::string_view::npos) seen = true;
        };
        std::vector<double> us;
        for (int i = 0; i < samples; ++i) {
            if (i % kLineLength == 0) {
                want = 0;
                type(ws, "\x15");
                read_until(
                    ws, [] { return false; }, std::chrono::milliseconds(50));
            }
            want = sample_char(i);
            seen = false;
            const auto t0 = Clock::now();
            type(ws, std::string(1, want));
            read_until(
                ws, [&] { return seen; }, std::chrono::seconds(10));
            if (!seen) break;
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        ws.parser.on_binary = nullptr;
        return us;
    }

private:
    void keep_clients() {
        std::vector<epoll_event> events(256);
        char buf[65536];
        while (!stop_) {
            int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 100);
            for (int i = 0; i < n; ++i) {
                auto* ws = static_cast<RawWs*>(events[i].data.ptr);
                ssize_t got = ::recv(ws->fd(), buf, sizeof buf, MSG_DONTWAIT);
                if (got > 0)
                    ws->parser.feed(std::string_view(buf, static_cast<std::size_t>(got)));
                else if (got == 0)
                    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, ws->fd(), nullptr);
            }
        }
    }

    int port_;
    int epoll_;
    pid_t pid_ = -1;
    std::vector<std::unique_ptr<RawWs>> clients_;
    std::thread keeper_;
    std::atomic<bool> stop_{false};
};

}  // namespace bench
