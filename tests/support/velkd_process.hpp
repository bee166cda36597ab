#pragma once
// Runs the real velkd binary for end-to-end tests, and a tiny blocking HTTP client.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/held_process.hpp"
#include "support/test_support.hpp"

namespace velk::test {

struct HttpReply {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string header(const std::string& lower_name) const {
        auto it = headers.find(lower_name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// True while a process with this pid exists.
bool process_alive(pid_t pid);
// True while it exists and is not a zombie (for a process that is not this one's child to reap).
bool process_running(pid_t pid);

// One HTTP/1.1 request over loopback (Connection: close). Throws on connection failure.
HttpReply http_request(int port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::string& host = "127.0.0.1");
inline HttpReply http_get(int port, const std::string& target) { return http_request(port, "GET", target); }

// A velkd process with its own installation: DIR/config.toml (written before start) and
// DIR/data. Stops it with SIGTERM on destruction if still running.
class VelkdProcess {
public:
    struct Options {
        std::string extra_config;                // appended to config.toml
        std::map<std::string, std::string> env;  // added to the environment
        std::vector<std::string> unset_env;      // removed from it (SPDLOG_LEVEL is "info" unless set or removed)
        std::vector<std::string> args;           // instead of "--config <path>" when non-empty
        bool write_config = true;
        int max_open_files = 0;  // RLIMIT_NOFILE of the process when non-zero
        std::vector<int> cpus;   // the processors it may run on when not empty
        int port = 0;            // a free loopback port when 0
        std::string bind = "127.0.0.1";
        std::string binary;           // the executable to run instead of the built velkd
        bool update_check = false;    // false: `[update] auto_check = false` unless the config names it
        bool journal_stream = false;  // JOURNAL_STREAM names the stderr file, as systemd's journal
        std::string stderr_terminal;  // a terminal that stderr goes to instead of the file
        // Whether config.toml gets a [cluster] table with a free peer port (when `extra_config`
        // has none). Without one the daemon's first start runs standalone.
        bool cluster_section = true;
        // A certificate and key to serve TLS with: written to the installation (cert.pem,
        // key.pem) and named in config.toml, when that is written. /health is asked over https
        // whenever there is a certificate, trusting it, of `tls_name` (the name it is for;
        // host() when empty).
        std::string tls_cert_pem;
        std::string tls_key_pem;
        std::string tls_name;
        // A listener handed to the daemon as the service manager hands what its store holds: as
        // descriptor 3, named "velkd-peer" (LISTEN_FDS, LISTEN_FDNAMES and LISTEN_PID); the test
        // keeps it open until start() returns.
        int handed_listener = -1;
        // For figures of the start-up: exec follows at once, by posix_spawn from the calling
        // thread (its namespaces, no parent-death signal, no processor set, limit or handed
        // listener); the process is still marked for the sweep at this program's end.
        bool direct_spawn = false;
    };

    // Uses `dir` (a TempDir path) as the installation; picks a free loopback port.
    explicit VelkdProcess(const std::filesystem::path& dir);
    VelkdProcess(const std::filesystem::path& dir, Options options);
    ~VelkdProcess();
    VelkdProcess(const VelkdProcess&) = delete;
    VelkdProcess& operator=(const VelkdProcess&) = delete;

    // Another process on the same installation (same config.toml, same port).
    static std::unique_ptr<VelkdProcess> same_installation(const VelkdProcess& other);
    // The same, with `env` added to (or replacing entries of) the other's environment.
    static std::unique_ptr<VelkdProcess> same_installation(const VelkdProcess& other,
                                                           const std::map<std::string, std::string>& env);
    // The same, with its options changed by `change` (config.toml is not written again).
    static std::unique_ptr<VelkdProcess> same_installation_with(const VelkdProcess& other,
                                                                const std::function<void(Options&)>& change);

    void start();
    // Waits for /health to answer "ok" (false as soon as the process ended).
    bool wait_healthy(std::chrono::milliseconds deadline = std::chrono::seconds(60));
    void signal(int sig);
    // Waits for exit; returns the exit status (or 128+signal), nullopt on timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds deadline = std::chrono::seconds(60));
    // SIGTERM and wait.
    std::optional<int> stop();

    bool running() const { return pid_ > 0 && !exit_status_; }
    // When the last start() asked for the process, its arguments and environment already made.
    std::chrono::steady_clock::time_point spawned_at() const { return spawned_at_; }
    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    // Where its client port answers: its own loopback address when bound to one, else 127.0.0.1.
    std::string host() const { return options_.bind.rfind("127.", 0) == 0 ? options_.bind : "127.0.0.1"; }
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path config_path() const { return dir_ / "config.toml"; }
    std::filesystem::path data_dir() const { return dir_ / "data"; }
    // Its node id as its config.toml names it ("" before its first start wrote one).
    std::string node_id() const;
    // The process the installation's instance lock names; 0 while none does.
    pid_t lock_pid() const;
    // Everything the process wrote to stderr so far.
    std::string stderr_text() const;
    std::string stdout_text() const;
    // The last `bytes` of stderr, on std::cerr under a heading: for a test that failed.
    void print_stderr_tail(std::size_t bytes) const;

private:
    VelkdProcess(const std::filesystem::path& dir, Options options, int port);
    std::filesystem::path dir_;
    Options options_;
    int port_;
    pid_t pid_ = -1;
    std::optional<int> exit_status_;
    std::chrono::steady_clock::time_point spawned_at_{};
    std::filesystem::path stderr_path_;
    std::filesystem::path stdout_path_;
    static inline int counter_ = 0;
};

// Runs velkd with `args` to completion; returns status and stdout.
struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};
RunResult run_velkd(const std::vector<std::string>& args, const std::filesystem::path& work_dir);

// Waits up to `limit` until a process other than `before` names itself in the instance lock of
// `daemon`'s installation, runs its config and `serves`; `held` then holds it. A restart put it
// in place, so it is nobody's child here.
bool await_replacement(const VelkdProcess& daemon, pid_t before, HeldProcess& held, const std::function<bool()>& serves,
                       std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace velk::test
