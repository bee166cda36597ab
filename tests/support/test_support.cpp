#include "support/test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "wire/json/writer.hpp"

namespace velk::test {

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "velk-test-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

bool run_shell(const std::string& command) { return std::system(command.c_str()) == 0; }

bool enter_own_network() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    auto pause = std::chrono::milliseconds(1);
    while (true) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

std::size_t tcp_unread_bytes(const std::function<bool(int local_port, int remote_port)>& counted) {
    std::size_t bytes = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            if (!(fields >> slot >> local >> remote >> state >> queues) || state != "01") continue;
            auto port = [](const std::string& end) { return std::stoi(end.substr(end.rfind(':') + 1), nullptr, 16); };
            if (counted(port(local), port(remote)))
                bytes += std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
        }
    }
    return bytes;
}

namespace {

// Claims a port for this test program's whole life: tests run as parallel processes, and a port
// free at pick time may be picked by another test while its daemon restarts or before it binds.
bool claim_port_for_this_process(int port) {
    static const std::filesystem::path dir = std::filesystem::temp_directory_path() / "velk-test-ports";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string path = (dir / std::to_string(port)).string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return true;  // no claim possible: fall back to the bind check alone
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;  // the descriptor stays open, and the lock held, until the process exits
}

}  // namespace

int free_loopback_port() {
    // Below the kernel's ephemeral range: a daemon that restarts on its port must not find it
    // taken by some other test's outgoing connection in between.
    constexpr int kFirst = 20000, kCount = 12000;
    static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
    static std::mutex pick_mutex;
    for (int attempt = 0; attempt < 200; ++attempt) {
        int port;
        {
            std::lock_guard lock(pick_mutex);
            port = kFirst + static_cast<int>(pick() % kCount);
        }
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("socket failed");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // Any address: daemons bind their peer port on all of them, and other tests listen on
        // 127.0.0.2 and up, where a port free on 127.0.0.1 alone may still be taken.
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (free && claim_port_for_this_process(port)) return port;
    }
    throw std::runtime_error("no free loopback port");
}

std::string own_status_line(const std::string& name) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name + ":")) return line;
    return {};
}

long process_status_kb(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return 0;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::filesystem::path& path, const std::string& contents) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}

std::vector<std::string> fixture_lines(const std::string& relative) {
    std::ifstream in(std::string(VELK_SOURCE_DIR) + "/tests/" + relative);
    if (!in) ADD_FAILURE() << "missing fixture " << relative;
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') out.push_back(line);
    return out;
}

std::string toml_quoted(const std::string& s) {
    std::string out;
    json::write_string(out, s);
    return out;
}

std::vector<int> open_silent_connections(int port, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("test process out of descriptors");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);  // in progress is fine
        fds.push_back(fd);
    }
    return fds;
}

}  // namespace velk::test
