#include "support/velkd_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "daemon/rpc/dispatch.hpp"
#include "support/test_child.hpp"
#include "util/http.hpp"

extern char** environ;

namespace velk::test {

bool process_alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

bool process_running(pid_t pid) {
    std::string stat;
    try {
        stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
        return false;
    }
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}
namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Started from this thread at once: for start-up figures, which a hop to the forking thread and
// a copy of this program's memory would add to.
pid_t spawn_direct(std::vector<char*>& argv, std::vector<char*>& envp, const fs::path& out, const fs::path& err,
                   const fs::path& cwd, std::chrono::steady_clock::time_point& spawned_at) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // A group of its own, as a forked daemon has.
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attr, 0);
    // Named from where this program runs: the child changes directory before it executes.
    const std::string program = fs::absolute(argv[0]).string();
    pid_t pid = -1;
    spawned_at = std::chrono::steady_clock::now();
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
    return pid;
}

pid_t spawn(const std::vector<std::string>& argv_strings, const std::map<std::string, std::string>& extra_env,
            const fs::path& out, const fs::path& err, const fs::path& cwd,
            const std::vector<std::string>& unset_env = {}, int max_open_files = 0, const std::vector<int>& cpus = {},
            int handed_listener = -1, std::chrono::steady_clock::time_point* direct = nullptr) {
    // The mark of a program forked by a test is its own, not the one it inherited.
    const std::string& mark = test_program_mark();
    const std::string mark_name = mark.substr(0, mark.find('='));
    std::vector<std::string> env_strings{mark};
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto name = entry.substr(0, entry.find('='));
        bool removed = std::find(unset_env.begin(), unset_env.end(), name) != unset_env.end();
        if (extra_env.count(name) == 0 && !removed && name != mark_name) env_strings.push_back(entry);
    }
    for (const auto& [k, v] : extra_env) env_strings.push_back(k + "=" + v);
    // LISTEN_PID names the child: its digits are written in place once it runs (nothing is
    // allocated after the fork).
    constexpr std::string_view kListenPid = "LISTEN_PID=";
    if (handed_listener >= 0) {
        env_strings.push_back("LISTEN_FDS=1");
        env_strings.push_back("LISTEN_FDNAMES=velkd-peer");
        env_strings.push_back(std::string(kListenPid) + std::string(20, '\0'));
    }
    std::vector<char*> argv, envp;
    for (auto& s : const_cast<std::vector<std::string>&>(argv_strings)) argv.push_back(s.data());
    argv.push_back(nullptr);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    if (direct) {
        if (max_open_files > 0 || !cpus.empty() || handed_listener >= 0)
            throw std::logic_error("a direct spawn takes no limit, processor set or handed listener");
        return spawn_direct(argv, envp, out, err, cwd, *direct);
    }

    return fork_test_child([&] {
        // A process group of its own, whose parent (this test) stays in the session: when the
        // shell that began the run ends first, the kernel continues and hangs up every stopped
        // process in the run's group, which would thaw a daemon a test froze.
        ::setpgid(0, 0);
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int n = ::open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || n < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::dup2(n, 0);
        ::dup2(o, 1);
        ::dup2(e, 2);
        if (handed_listener >= 0) {
            if (handed_listener == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(handed_listener, 3) != 3) ::_exit(123);
            char* digits = env_strings.back().data() + kListenPid.size();
            char reversed[20];
            int count = 0;
            for (auto pid = static_cast<unsigned long>(::getpid()); pid > 0 || count == 0; pid /= 10)
                reversed[count++] = static_cast<char>('0' + pid % 10);
            for (int i = 0; i < count; ++i) digits[i] = reversed[count - 1 - i];
        }
        if (max_open_files > 0) {
            rlimit lim{static_cast<rlim_t>(max_open_files), static_cast<rlim_t>(max_open_files)};
            if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(125);
        }
        if (!cpus.empty()) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int cpu : cpus) CPU_SET(cpu, &set);
            if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(124);
        }
        ::execve(argv[0], argv.data(), envp.data());
    });
}

std::optional<int> wait_pid(pid_t pid, std::chrono::milliseconds deadline) {
    std::optional<int> result;
    wait_until(
        [&] {
            int status = 0;
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            }
            return r < 0;
        },
        deadline);
    return result;
}

// `key = value` in `[table]` of a test's config text, unless the text names `key` already.
void default_setting(std::string& text, const std::string& table, const std::string& key, const std::string& value) {
    if (text.find(key) != std::string::npos) return;
    const std::string head = "[" + table + "]\n";
    const std::string line = key + " = " + value + "\n";
    if (auto at = text.find(head); at == std::string::npos)
        text += "\n" + head + line;
    else
        text.insert(at + head.size(), line);
}

}  // namespace

HttpReply http_request(int port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers, const std::string& host) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
    }
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[4096];
    while (true) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    HttpReply reply;
    auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) throw std::runtime_error("incomplete HTTP reply: " + raw);
    std::istringstream head(raw.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    std::istringstream status_line(line);
    std::string version;
    status_line >> version >> reply.status;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        reply.headers[lower(line.substr(0, colon))] = value;
    }
    reply.body = raw.substr(head_end + 4);
    return reply;
}

VelkdProcess::VelkdProcess(const fs::path& dir) : VelkdProcess(dir, Options{}) {}

VelkdProcess::VelkdProcess(const fs::path& dir, Options options)
    : VelkdProcess(dir, options, options.port ? options.port : free_loopback_port()) {}

VelkdProcess::VelkdProcess(const fs::path& dir, Options options, int port)
    : dir_(dir), options_(std::move(options)), port_(port) {
    int n = ++counter_;
    stderr_path_ = dir_ / ("velkd-" + std::to_string(n) + ".stderr");
    stdout_path_ = dir_ / ("velkd-" + std::to_string(n) + ".stdout");
    if (options_.write_config && !fs::exists(config_path())) {
        std::string extra = options_.extra_config;
        // Every daemon with a [cluster] table listens on a peer port: a free one, so daemons of
        // parallel tests never meet.
        if (options_.cluster_section || extra.find("[cluster]\n") != std::string::npos)
            default_setting(extra, "cluster", "peer_port", std::to_string(free_loopback_port()));
        // Nothing leaves the machine: no update check (by default 30 s after the start), and a
        // tunnel switched on meets a closed loopback port instead of the public relay.
        if (!options_.update_check) {
            default_setting(extra, "update", "auto_check", "false");
            // A test build's CLI is never at the daemon's version, and refreshing it asks the
            // update site.
            default_setting(extra, "update", "manifest_url", "\"https://127.0.0.1:9/\"");
        }
        default_setting(extra, "tunnel", "relay_url", "\"https://127.0.0.1:9\"");
        if (!options_.tls_cert_pem.empty() || !options_.tls_key_pem.empty()) {
            write_file(dir_ / "cert.pem", options_.tls_cert_pem);
            write_file(dir_ / "key.pem", options_.tls_key_pem);
            // Top-level keys: before any table the text opens.
            extra = "tls_cert = " + toml_quoted((dir_ / "cert.pem").string()) +
                    "\ntls_key = " + toml_quoted((dir_ / "key.pem").string()) + "\n" + extra;
        }
        write_file(config_path(), "bind = \"" + options_.bind + "\"\nport = " + std::to_string(port_) + "\n" + extra);
        // As an operator keeps a file that holds the daemon's token: a looser one is the subject of
        // tests of its own.
        fs::permissions(config_path(), fs::perms::owner_read | fs::perms::owner_write);
    }
}

std::unique_ptr<VelkdProcess> VelkdProcess::same_installation(const VelkdProcess& other) {
    Options o = other.options_;
    return std::unique_ptr<VelkdProcess>(new VelkdProcess(other.dir_, o, other.port_));
}

std::unique_ptr<VelkdProcess> VelkdProcess::same_installation(const VelkdProcess& other,
                                                              const std::map<std::string, std::string>& env) {
    Options o = other.options_;
    for (const auto& [k, v] : env) o.env[k] = v;
    return std::unique_ptr<VelkdProcess>(new VelkdProcess(other.dir_, o, other.port_));
}

std::unique_ptr<VelkdProcess> VelkdProcess::same_installation_with(const VelkdProcess& other,
                                                                   const std::function<void(Options&)>& change) {
    Options o = other.options_;
    if (change) change(o);
    return std::unique_ptr<VelkdProcess>(new VelkdProcess(other.dir_, o, other.port_));
}

VelkdProcess::~VelkdProcess() {
    if (running()) {
        ::kill(pid_, SIGTERM);
        if (!wait_exit(std::chrono::seconds(30))) {
            ::kill(pid_, SIGKILL);
            wait_exit(std::chrono::seconds(30));
        }
    }
    // Every reply a handler gave is one its request declares: the schema says what answers what.
    if (pid_ <= 0 || !options_.stderr_terminal.empty()) return;
    std::string err;
    try {
        err = stderr_text();
    } catch (const std::exception&) {
        return;
    }
    if (const auto at = err.find(rpc::kUndeclaredReply); at != std::string::npos) {
        const auto start = err.rfind('\n', at);
        const auto end = err.find('\n', at);
        ADD_FAILURE() << "the daemon answered a request with a reply its kind does not declare "
                         "(replies= in src/wire/schema/client_message.wire):\n"
                      << err.substr(start == std::string::npos ? 0 : start + 1,
                                    end == std::string::npos ? end : end - start);
    }
}

void VelkdProcess::start() {
    // Benchmarks compare another build of the daemon with the same client.
    const char* other = std::getenv("VELKD_BENCH_BINARY");
    std::vector<std::string> argv{!options_.binary.empty() ? options_.binary : other && *other ? other : VELKD_BINARY};
    if (options_.args.empty()) {
        argv.push_back("--config");
        argv.push_back(config_path().string());
    } else {
        argv.insert(argv.end(), options_.args.begin(), options_.args.end());
    }
    auto env = options_.env;
    auto& unset = options_.unset_env;
    if (!env.count("SPDLOG_LEVEL") && std::find(unset.begin(), unset.end(), "SPDLOG_LEVEL") == unset.end()) {
        env["SPDLOG_LEVEL"] = "info";
    }
    if (std::find(unset.begin(), unset.end(), "NO_COLOR") == unset.end()) env.emplace("NO_COLOR", "1");
    // Multicast DNS stays off the machine's real networks unless a test lets it run.
    if (std::find(unset.begin(), unset.end(), "VELKD_MDNS_INTERFACES") == unset.end()) {
        env.emplace("VELKD_MDNS_INTERFACES", "");
    }
    // HTTP from a test daemon never leaves the machine (the update check's default address, for
    // one): anything but loopback goes to a closed loopback port and fails at once.
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        if (std::find(unset.begin(), unset.end(), name) == unset.end()) env.emplace(name, "http://127.0.0.1:9");
    }
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (std::find(unset.begin(), unset.end(), name) == unset.end())
            env.emplace(name, "localhost,127.0.0.1,::1,127.0.0.0/8");
    }
    if (options_.journal_stream) {
        // The file keeps its inode when the child opens it again to truncate it.
        write_file(stderr_path_, "");
        struct stat st {};
        if (::stat(stderr_path_.c_str(), &st) != 0) throw std::runtime_error("stat " + stderr_path_.string());
        env["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    }
    const fs::path err = options_.stderr_terminal.empty() ? stderr_path_ : fs::path(options_.stderr_terminal);
    spawned_at_ = std::chrono::steady_clock::now();
    pid_ = spawn(argv, env, stdout_path_, err, dir_, unset, options_.max_open_files, options_.cpus,
                 options_.handed_listener, options_.direct_spawn ? &spawned_at_ : nullptr);
    exit_status_.reset();
}

bool VelkdProcess::wait_healthy(std::chrono::milliseconds deadline) {
    std::optional<http::Client> tls;
    std::string url;
    if (!options_.tls_cert_pem.empty()) {
        tls = http::build_http_client().timeout(std::chrono::seconds(10)).add_root_pem(options_.tls_cert_pem).build();
        url = "https://" + (options_.tls_name.empty() ? host() : options_.tls_name) + ":" + std::to_string(port_) +
              "/health";
    }
    return wait_until(
               [&] {
                   if (!running()) return false;
                   int status = 0;
                   if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                       exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                       return true;
                   }
                   try {
                       if (tls) {
                           auto r = tls->get(url);
                           return r.status == 200 && r.body == "ok";
                       }
                       auto r = http_request(port_, "GET", "/health", {}, host());
                       return r.status == 200 && r.body == "ok";
                   } catch (const std::exception&) {
                       return false;
                   }
               },
               deadline) &&
           running();
}

namespace {

// Every thread of `pid` has taken its stop (or the process is gone).
bool all_threads_stopped(pid_t pid) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        const std::string stat = read_file(task.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) continue;  // thread gone meanwhile
        const char state = stat[close + 2];
        if (state != 'T' && state != 't' && state != 'Z' && state != 'X') return false;
    }
    return true;
}

}  // namespace

void VelkdProcess::signal(int sig) {
    if (!running()) return;
    ::kill(pid_, sig);
    // A stop is delivered to each thread on its own: a test that freezes a daemon and then asks
    // something of it must not be served by a thread that has not stopped yet.
    if (sig == SIGSTOP) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!all_threads_stopped(pid_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::optional<int> VelkdProcess::wait_exit(std::chrono::milliseconds deadline) {
    if (exit_status_) return exit_status_;
    if (pid_ <= 0) return std::nullopt;
    exit_status_ = wait_pid(pid_, deadline);
    return exit_status_;
}

std::optional<int> VelkdProcess::stop() {
    signal(SIGTERM);
    return wait_exit();
}

std::string VelkdProcess::node_id() const {
    try {
        return toml::parse_file(config_path().string())["cluster"]["node_id"].value<std::string>().value_or("");
    } catch (const std::exception&) {
        return "";
    }
}

std::string VelkdProcess::stderr_text() const { return read_file(stderr_path_); }
std::string VelkdProcess::stdout_text() const { return read_file(stdout_path_); }

void VelkdProcess::print_stderr_tail(std::size_t bytes) const {
    const auto err = stderr_text();
    std::cerr << "--- velkd stderr (tail) ---\n" << err.substr(err.size() > bytes ? err.size() - bytes : 0) << "\n";
}

RunResult run_velkd(const std::vector<std::string>& args, const fs::path& work_dir) {
    // Benchmarks compare another build of the daemon with the same client.
    const char* other = std::getenv("VELKD_BENCH_BINARY");
    std::vector<std::string> argv{other && *other ? other : VELKD_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = work_dir / "run.stdout";
    auto err = work_dir / "run.stderr";
    pid_t pid = spawn(argv, {{"NO_COLOR", "1"}}, out, err, work_dir);
    RunResult r;
    auto status = wait_pid(pid, std::chrono::seconds(60));
    if (!status) {
        ::kill(pid, SIGKILL);
        wait_pid(pid, std::chrono::seconds(10));
    }
    r.status = status.value_or(-1);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

pid_t VelkdProcess::lock_pid() const {
    try {
        return static_cast<pid_t>(std::stol(read_file(data_dir() / "velkd.lock")));
    } catch (const std::exception&) {
        return 0;
    }
}

bool await_replacement(const VelkdProcess& daemon, pid_t before, HeldProcess& held, const std::function<bool()>& serves,
                       std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
            const pid_t serving = daemon.lock_pid();
            if (serving == 0 || serving == before) return false;
            if (held.pid() != serving) held = HeldProcess(serving, daemon.config_path().string());
            try {
                return held && serves();
            } catch (const std::exception&) {
                return false;
            }
        },
        limit);
}

}  // namespace velk::test
