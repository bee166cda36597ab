#include "support/held_process.hpp"

#include <poll.h>
#include <signal.h>
// Debian 12's header declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

namespace velk::test {
namespace fs = std::filesystem;

namespace {

// Empty for a process that ended while it was read: the read then fails with ESRCH, which the
// stream throws.
std::string command_line(pid_t pid) {
    try {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        std::string cmd{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::replace(cmd.begin(), cmd.end(), '\0', ' ');
        return cmd;
    } catch (const std::exception&) {
        return {};
    }
}

bool works_in(pid_t pid, const fs::path& dir) {
    std::error_code ec;
    const auto cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
    return !ec && fs::equivalent(cwd, dir, ec) && !ec;
}

// Whether the pidfd's process has ended, waiting up to `ms`.
bool ended(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    return n != 0;
}

}  // namespace

bool process_is(pid_t pid, const std::string& mark, const fs::path& cwd) {
    // The working directory first: a busy process's command line can take seconds to read (it
    // waits for that process's memory map), and a search of /proc reads only this test's.
    return (cwd.empty() || works_in(pid, cwd)) && command_line(pid).find(mark) != std::string::npos;
}

HeldProcess::HeldProcess(pid_t pid, const std::string& mark, const fs::path& cwd) {
    if (pid <= 0) return;
    const int fd = ::pidfd_open(pid, 0);
    if (fd < 0) return;
    // Read after the pidfd is taken and trusted only while it still runs: what /proc showed
    // was then the held process's, not a later one's under the same pid.
    if (!process_is(pid, mark, cwd) || ended(fd, 0)) {
        ::close(fd);
        return;
    }
    fd_ = fd;
    pid_ = pid;
}

HeldProcess::HeldProcess(HeldProcess&& other) noexcept : fd_(other.fd_), pid_(other.pid_) {
    other.fd_ = -1;
    other.pid_ = 0;
}

HeldProcess& HeldProcess::operator=(HeldProcess&& other) noexcept {
    if (this != &other) {
        stop();
        std::swap(fd_, other.fd_);
        std::swap(pid_, other.pid_);
    }
    return *this;
}

HeldProcess::~HeldProcess() { stop(); }

bool HeldProcess::running() const { return fd_ >= 0 && !ended(fd_, 0); }

bool HeldProcess::signal(int sig) const { return fd_ >= 0 && ::pidfd_send_signal(fd_, sig, nullptr, 0) == 0; }

bool HeldProcess::wait_exit(std::chrono::milliseconds limit) const {
    return fd_ < 0 || ended(fd_, static_cast<int>(limit.count()));
}

bool HeldProcess::stop(std::chrono::milliseconds limit) {
    if (fd_ < 0) return true;
    signal(SIGTERM);
    const bool done = wait_exit(limit);
    release();
    return done;
}

void HeldProcess::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pid_ = 0;
}

}  // namespace velk::test
