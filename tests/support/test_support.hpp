#pragma once
// Helpers shared by every test executable.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace velk::test {

// A fresh directory under the system temp dir, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Polls `cond` until it holds or `deadline` passes; returns whether it held.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::seconds(30));

// The bytes waiting unread in the receive queues of this host's established TCP connections whose
// ends `counted(local_port, remote_port)` picks, as /proc/net/tcp and tcp6 tell them.
std::size_t tcp_unread_bytes(const std::function<bool(int local_port, int remote_port)>& counted);

// Runs `command` through the shell; true when it exits 0.
bool run_shell(const std::string& command);

// Moves this thread, and the daemons and commands it starts, into a network namespace of its own
// with only its loopback up (where nftables can cut what the daemons send); false when it cannot.
bool enter_own_network();

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();

// `count` TCP connections begun to 127.0.0.1:`port` that never send anything; the caller closes
// them. Throws when the test process runs out of descriptors.
std::vector<int> open_silent_connections(int port, int count);

std::string read_file(const std::filesystem::path& path);
// A line of this process's /proc status ("Name:\tvalue"), empty when it has none.
std::string own_status_line(const std::string& name);
// A field of process `pid`'s /proc status in kB (VmRSS, VmHWM); 0 when unreadable.
long process_status_kb(int pid, const std::string& field);
void write_file(const std::filesystem::path& path, const std::string& contents);

// The lines of the source file tests/<relative>, without blank lines and "#" comments; a missing
// file fails the current test.
std::vector<std::string> fixture_lines(const std::string& relative);

// The client and cluster tokens the end-to-end tests' daemons are configured with.
inline const std::string kTestToken = "e2e-token";
inline const std::string kTestClusterToken = "e2e-cluster-secret";
// The scripted agent the tests start in place of a real one.
inline const std::string kStandIn = std::string(VELK_SOURCE_DIR) + "/tests/agents/stand_in_agent.py";

// `s` as a quoted, escaped string for a TOML config file.
std::string toml_quoted(const std::string& s);

}  // namespace velk::test
