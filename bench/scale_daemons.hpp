#pragma once
// The daemons of the cluster-scale benchmark: N real velkd processes, each with its own
// installation (config.toml and data directory), client port and peer port. They run on 127.0.0.x,
// or each in a network namespace of its own whose veth joins a bridge in a hub namespace; the
// benchmark's clients then run in the hub. Laid out as one host with an address per member, they
// share a namespace of their own (so the standard ports are free), each bound to and advertising
// its own 127.0.0.x on the same two ports. Whatever a run makes it removes again: at the end, on an
// exception, and on SIGINT, SIGTERM or SIGHUP. A run killed outright takes its daemons with it
// (PR_SET_PDEATHSIG), and the next run removes the namespaces and folders it left behind.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace scale {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline const std::string kToken = "bench-token";
inline const std::string kClusterToken = "bench-cluster-token";
inline const std::string kPrefix = "vscale";

// What a signal handler can still undo: processes to kill and namespace files to unmount.
namespace leftovers {
inline constexpr int kSlots = 1024;
inline std::atomic<pid_t> pids[kSlots];
inline char namespaces[kSlots][96];
inline std::atomic<int> namespace_count{0};

inline void add_pid(pid_t pid) {
    for (auto& slot : pids) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) return;
    }
}
inline void drop_pid(pid_t pid) {
    for (auto& slot : pids) {
        pid_t want = pid;
        if (slot.compare_exchange_strong(want, 0)) return;
    }
}
inline void add_namespace(const std::string& name) {
    const int i = namespace_count.fetch_add(1);
    if (i >= kSlots) return;
    std::snprintf(namespaces[i], sizeof namespaces[i], "/run/netns/%s", name.c_str());
}
// Only system calls: safe in a signal handler.
inline void undo_all() {
    for (auto& slot : pids)
        if (pid_t p = slot.exchange(0); p > 0) ::kill(p, SIGKILL);
    const int n = std::min(namespace_count.load(), kSlots);
    for (int i = 0; i < n; ++i) {
        if (!namespaces[i][0]) continue;
        ::umount2(namespaces[i], MNT_DETACH);
        ::unlink(namespaces[i]);
        namespaces[i][0] = 0;
    }
}
extern "C" inline void on_signal(int sig) {
    undo_all();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}
inline void install() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, on_signal);
}
}  // namespace leftovers

inline bool pid_alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Runs a program to its end; its output, when asked for, is what it wrote to stdout.
inline int run(const std::vector<std::string>& args, std::string* out = nullptr) {
    int pipe_fds[2] = {-1, -1};
    if (out && ::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Made before the fork: the child of a threaded program may not allocate (another thread may
    // have held the allocator's lock at the fork, and the child would wait on it for good).
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        if (out) ::dup2(pipe_fds[1], 1);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    if (out) {
        ::close(pipe_fds[1]);
        char buf[65536];
        for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out->append(buf, static_cast<std::size_t>(n));
        ::close(pipe_fds[0]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline void must(const std::vector<std::string>& args) {
    if (run(args) != 0) {
        std::string line;
        for (auto& a : args) line += a + " ";
        throw std::runtime_error("command failed: " + line);
    }
}

// The calling thread in another network namespace for the scope's life; threads it starts meanwhile
// are born there too.
class NetnsScope {
public:
    explicit NetnsScope(const std::string& name) {
        home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (home_ < 0 || target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
            if (target >= 0) ::close(target);
            throw std::runtime_error("cannot enter network namespace " + name);
        }
        ::close(target);
    }
    ~NetnsScope() {
        ::setns(home_, CLONE_NEWNET);
        ::close(home_);
    }
    NetnsScope(const NetnsScope&) = delete;
    NetnsScope& operator=(const NetnsScope&) = delete;

private:
    int home_ = -1;
};

// Namespaces and folders of runs (named `prefix`, pid, ...) whose process is gone.
inline void remove_stale_leftovers(const std::string& prefix = kPrefix) {
    auto owner_gone = [&](const std::string& name) {
        if (name.rfind(prefix, 0) != 0) return false;
        const std::string digits = name.substr(prefix.size(), name.find('-') - prefix.size());
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return false;
        return !pid_alive(static_cast<pid_t>(std::stol(digits)));
    };
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/run/netns", ec))
        if (owner_gone(e.path().filename().string())) run({"ip", "netns", "delete", e.path().filename().string()});
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path(), ec))
        if (owner_gone(e.path().filename().string())) fs::remove_all(e.path(), ec);
}

struct Node {
    int index = 0;
    std::string host;  // where clients and peers reach it
    std::string bind;  // what it binds
    int port = 0;
    int peer_port = 0;
    std::string netns;             // empty on loopback
    std::vector<std::string> env;  // "NAME=value" added to its daemon's environment
    fs::path dir;
    std::string node_id;
    pid_t pid = 0;
    bool ours = false;    // a child of this process (else a daemon's own restart)
    int exit_status = 0;  // how its last process ended (waitpid's status), when it was ours
    std::string peer_address() const { return host + ":" + std::to_string(peer_port); }
    fs::path config() const { return dir / "config.toml"; }
};

class Daemons {
public:
    struct Options {
        int nodes = 3;
        bool netns = false;
        bool own_addresses = false;  // one host, an address per member (above)
        std::string binary;
        std::string log_level = "info";
        bool keep_files = false;  // the installations and logs stay, for a look afterwards
        // Starts the names of the run's folder, namespaces, bridge and veths.
        std::string prefix = kPrefix;
    };

    Daemons(Options options, int (*free_port)()) : options_(std::move(options)) {
        run_id_ = options_.prefix + std::to_string(::getpid()) + "-" + std::to_string(++runs_);
        root_ = fs::temp_directory_path() / run_id_;
        work_ = root_ / "work";
        fs::create_directories(work_);
        if (options_.netns) make_namespaces();
        if (options_.own_addresses) {
            hub_ = run_id_ + "-host";
            add_namespace(hub_);
            must({"ip", "-n", hub_, "link", "set", "lo", "up"});
        }
        for (int i = 0; i < options_.nodes; ++i) {
            Node n;
            n.index = i;
            n.dir = root_ / ("node" + std::to_string(i));
            fs::create_directories(n.dir);
            n.node_id = uuid_text(i);
            if (options_.netns) {
                n.netns = run_id_ + "-" + std::to_string(i);
                n.host = n.bind = address_of(i);
                n.port = 9178;
                n.peer_port = 9179;
            } else if (options_.own_addresses) {
                n.netns = hub_;
                n.host = n.bind = "127.0.0." + std::to_string(i + 2);
                n.port = 9178;
                n.peer_port = 9179;
            } else {
                // As the test cluster does: each member dialled on its own loopback address, the
                // client port on 127.0.0.1 and the peer port on every address.
                n.host = "127.0.0." + std::to_string(i + 2);
                n.bind = "127.0.0.1";
                n.port = free_port();
                n.peer_port = free_port();
            }
            nodes_.push_back(n);
        }
    }

    ~Daemons() {
        for (int i = 0; i < size(); ++i) stop(i, std::chrono::seconds(10));
        for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) run({"ip", "netns", "delete", *it});
        std::error_code ec;
        if (options_.keep_files) {
            // Named so that no later run takes it for its own leftovers.
            fs::rename(root_, root_.parent_path() / ("kept-" + run_id_), ec);
            std::printf("  kept %s\n", (root_.parent_path() / ("kept-" + run_id_)).c_str());
        } else {
            fs::remove_all(root_, ec);
        }
    }
    Daemons(const Daemons&) = delete;
    Daemons& operator=(const Daemons&) = delete;

    int size() const { return static_cast<int>(nodes_.size()); }
    Node& node(int i) { return nodes_.at(i); }
    const fs::path& work_dir() const { return work_; }
    bool netns() const { return options_.netns; }
    // The namespace the benchmark's clients run in; empty when they run where it does.
    const std::string& hub() const { return hub_; }
    // The address a client of node i connects to: the host in a namespace or bound by the node
    // alone, else 127.0.0.1.
    std::string client_host(int i) const {
        return options_.netns || options_.own_addresses ? nodes_.at(i).host : "127.0.0.1";
    }

    void write_config(int i, const std::string& cluster_section, const std::string& extra = {}) {
        const Node& n = nodes_.at(i);
        std::ofstream out(n.config());
        out << "bind = \"" << n.bind << "\"\nport = " << n.port << "\ntoken = \"" << kToken << "\"\n"
            << extra << "\n[update]\nauto_check = false\nmanifest_url = \"https://127.0.0.1:9/\"\n\n"
            << cluster_section;
    }

    // The [cluster] section of a member that dials `peers`; one of a host with an address per
    // member advertises its own.
    std::string cluster_section(int i, const std::vector<int>& peers) const {
        const Node& n = nodes_.at(i);
        std::string list;
        for (int p : peers) list += std::string(list.empty() ? "" : ", ") + "\"" + nodes_.at(p).peer_address() + "\"";
        std::string section = "[cluster]\nnode_id = \"" + n.node_id + "\"\npeer_port = " + std::to_string(n.peer_port) +
                              "\ncluster_token = \"" + kClusterToken + "\"\npeers = [" + list + "]\n";
        if (options_.own_addresses) section += "advertise_addresses = [\"" + n.peer_address() + "\"]\n";
        return section;
    }

    void start(int i) {
        Node& n = nodes_.at(i);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            if (name == "SPDLOG_LEVEL" || name == "NO_COLOR" || name == "VELKD_MDNS_INTERFACES" ||
                name.find("proxy") != std::string::npos || name.find("PROXY") != std::string::npos)
                continue;
            env.push_back(entry);
        }
        env.push_back("SPDLOG_LEVEL=" + options_.log_level);
        env.push_back("NO_COLOR=1");
        // No multicast discovery, and HTTP that would leave the machine fails at once.
        env.push_back("VELKD_MDNS_INTERFACES=");
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            env.push_back(std::string(name) + "=http://127.0.0.1:9");
        env.push_back("no_proxy=localhost,127.0.0.1,::1,127.0.0.0/8");
        env.insert(env.end(), n.env.begin(), n.env.end());
        const std::string config = n.config().string();
        const std::string log = (n.dir / "stderr.log").string();
        const std::string ns_path = n.netns.empty() ? "" : "/run/netns/" + n.netns;
        // Made before the fork, which in a threaded program leaves the child nothing to allocate with.
        std::vector<char*> argv{const_cast<char*>(options_.binary.c_str()), const_cast<char*>("--config"),
                                const_cast<char*>(config.c_str()), nullptr};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        const pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(126);
            // Its own process group: a stopped node is not thawed when the shell that began the
            // run ends first (the kernel continues the stopped members of a group left orphaned).
            ::setpgid(0, 0);
            if (!ns_path.empty()) {
                int fd = ::open(ns_path.c_str(), O_RDONLY);
                if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(125);
            }
            int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(err, 1);
            ::dup2(err, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        n.pid = pid;
        n.ours = true;
        leftovers::add_pid(pid);
    }

    // SIGTERM, then SIGKILL after `grace`.
    void stop(int i, std::chrono::seconds grace = std::chrono::seconds(30)) {
        Node& n = nodes_.at(i);
        follow_restart(i);
        if (n.pid <= 0) return;
        ::kill(n.pid, SIGTERM);
        if (!wait_gone(n, grace)) {
            ::kill(n.pid, SIGKILL);
            wait_gone(n, std::chrono::seconds(10));
        }
        leftovers::drop_pid(n.pid);
        n.pid = 0;
    }

    // A daemon that restarted itself runs on under another pid, named in its lock file.
    void follow_restart(int i) {
        Node& n = nodes_.at(i);
        reap(n);
        if (n.pid > 0 && pid_alive(n.pid)) return;
        std::ifstream lock(n.dir / "data" / "velkd.lock");
        long pid = 0;
        if (lock >> pid && pid > 0 && pid_alive(static_cast<pid_t>(pid)) &&
            running_our_config(static_cast<pid_t>(pid), n)) {
            if (n.pid > 0) leftovers::drop_pid(n.pid);
            n.pid = static_cast<pid_t>(pid);
            n.ours = false;
            leftovers::add_pid(n.pid);
        }
    }

    std::string stderr_tail(int i, std::size_t bytes = 4000) const {
        std::ifstream in(nodes_.at(i).dir / "stderr.log");
        std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return s.substr(s.size() > bytes ? s.size() - bytes : 0);
    }

    // Cuts the namespaced cluster in two: nothing crosses the bridge between `side_a` and the rest.
    void partition(const std::vector<int>& side_a) {
        std::string a, b;
        for (int i = 0; i < size(); ++i) {
            const bool in_a = std::find(side_a.begin(), side_a.end(), i) != side_a.end();
            (in_a ? a : b) += (in_a ? (a.empty() ? "" : ", ") : (b.empty() ? "" : ", ")) + nodes_[i].host;
        }
        const std::string rules =
            "table bridge cut {\n chain forward {\n  type filter hook forward priority 0; policy accept;\n"
            "  ip saddr { " +
            a + " } ip daddr { " + b +
            " } drop\n"
            "  ip saddr { " +
            b + " } ip daddr { " + a + " } drop\n }\n}\n";
        const fs::path file = root_ / "cut.nft";
        std::ofstream(file) << rules;
        must({"ip", "netns", "exec", hub_, "nft", "-f", file.string()});
    }
    void heal() { must({"ip", "netns", "exec", hub_, "nft", "delete", "table", "bridge", "cut"}); }

private:
    static std::string uuid_text(int i) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%08x-%04x-4000-8000-%012x", static_cast<unsigned>(::getpid()),
                      static_cast<unsigned>(runs_ & 0xffff), static_cast<unsigned>(i + 1));
        return buf;
    }
    static std::string address_of(int i) {
        return "10.77." + std::to_string((i + 2) / 256) + "." + std::to_string((i + 2) % 256);
    }

    void add_namespace(const std::string& name) {
        must({"ip", "netns", "add", name});
        namespaces_.push_back(name);
        leftovers::add_namespace(name);
    }

    void make_namespaces() {
        hub_ = run_id_ + "-hub";
        add_namespace(hub_);
        const std::string bridge = options_.prefix + "br";
        must({"ip", "-n", hub_, "link", "add", bridge, "type", "bridge"});
        must({"ip", "-n", hub_, "addr", "add", "10.77.0.1/16", "dev", bridge});
        must({"ip", "-n", hub_, "link", "set", bridge, "up"});
        must({"ip", "-n", hub_, "link", "set", "lo", "up"});
        for (int i = 0; i < options_.nodes; ++i) {
            const std::string ns = run_id_ + "-" + std::to_string(i);
            const std::string hub_end = options_.prefix + "h" + std::to_string(i);
            const std::string node_end = options_.prefix + "e" + std::to_string(i);
            add_namespace(ns);
            must({"ip", "-n", hub_, "link", "add", hub_end, "type", "veth", "peer", "name", node_end, "netns", ns});
            must({"ip", "-n", hub_, "link", "set", hub_end, "master", bridge, "up"});
            must({"ip", "-n", ns, "addr", "add", address_of(i) + "/16", "dev", node_end});
            must({"ip", "-n", ns, "link", "set", node_end, "up"});
            must({"ip", "-n", ns, "link", "set", "lo", "up"});
        }
    }

    static bool running_our_config(pid_t pid, const Node& n) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return cmdline.find(n.config().string()) != std::string::npos;
    }
    static void reap(Node& n) {
        if (n.pid <= 0 || !n.ours) return;
        int status = 0;
        if (::waitpid(n.pid, &status, WNOHANG) == n.pid) {
            n.exit_status = status;
            leftovers::drop_pid(n.pid);
            n.pid = 0;
        }
    }
    static bool wait_gone(Node& n, std::chrono::seconds grace) {
        const auto until = Clock::now() + grace;
        while (Clock::now() < until) {
            if (n.ours) {
                int status = 0;
                if (::waitpid(n.pid, &status, WNOHANG) == n.pid) return true;
            } else if (!pid_alive(n.pid)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    Options options_;
    std::string run_id_;
    fs::path root_;
    fs::path work_;
    std::string hub_;
    std::vector<std::string> namespaces_;
    std::vector<Node> nodes_;
    static inline int runs_ = 0;
};

}  // namespace scale
