#include "platform/pty.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace velk::platform {
namespace {

std::system_error os_error(int err, const char* what) {
    return std::system_error(err, std::generic_category(), what);
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The kernel's struct sigaction; the raw call also reaches the signals libc keeps for itself.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};

struct ChildArgs {
    const char* exe;
    char* const* argv;
    char* const* envp;
    const char* slave_path;
    const char* dir;
    int error;  // written by the child when a step fails; the parent waits for exec or exit
};

// Runs in the child, which shares the parent's memory until it execs (CLONE_VM | CLONE_VFORK),
// so only plain system calls: no allocation, no locks.
int child_entry(void* arg) {
    auto* a = static_cast<ChildArgs*>(arg);
    auto fail = [a]() {
        a->error = errno ? errno : EINVAL;
        ::_exit(127);
    };
    for (int sig = 1; sig < 65; ++sig) {
        KernelSigaction sa{SIG_DFL, 0, nullptr, 0};
        ::syscall(SYS_rt_sigaction, sig, &sa, nullptr, sizeof(std::uint64_t));
    }
    if (::setsid() < 0) fail();
    int fd = ::open(a->slave_path, O_RDWR);
    if (fd < 0) fail();
    if (::ioctl(fd, TIOCSCTTY, 0) != 0) fail();
    for (int target = 0; target < 3; ++target) {
        if (fd != target && ::dup2(fd, target) < 0) fail();
    }
    if (fd > 2) ::close(fd);
    if (::chdir(a->dir) != 0) fail();
    // Sessions run at normal priority whatever the daemon's own nice value (where allowed);
    // everything the program starts inherits it.
    ::setpriority(PRIO_PROCESS, 0, 0);
    // Whatever a library opened without close-on-exec still stays out of the program.
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    std::uint64_t empty = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, sizeof empty);
    ::execve(a->exe, a->argv, a->envp);
    fail();
    return 127;
}

}  // namespace

void PtyMaster::resize(PtySize size) const {
    winsize ws{};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) throw os_error(errno, "TIOCSWINSZ");
}

PtySize PtyMaster::size() const {
    winsize ws{};
    if (::ioctl(fd_.get(), TIOCGWINSZ, &ws) != 0) throw os_error(errno, "TIOCGWINSZ");
    return PtySize{ws.ws_row, ws.ws_col};
}

UniqueFd PtyMaster::duplicate() const {
    int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw os_error(errno, "dup");
    return UniqueFd(fd);
}

PtyPair open_pty(PtySize size) {
    UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) throw os_error(errno, "posix_openpt");
    if (::grantpt(master.get()) != 0) throw os_error(errno, "grantpt");
    if (::unlockpt(master.get()) != 0) throw os_error(errno, "unlockpt");
    char name[128];
    if (int err = ::ptsname_r(master.get(), name, sizeof name); err != 0) throw os_error(err, "ptsname");
    PtyPair pair{PtyMaster(std::move(master)), name};
    pair.master.resize(size);
    return pair;
}

std::optional<std::string> find_program(const std::string& program, const std::string& path_list) {
    if (program.empty()) return std::nullopt;
    if (program.find('/') != std::string::npos) return program;
    std::size_t start = 0;
    while (start <= path_list.size()) {
        std::size_t end = path_list.find(':', start);
        if (end == std::string::npos) end = path_list.size();
        std::string dir = path_list.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + program;
        if (is_executable_file(candidate)) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

std::unique_ptr<ChildProcess> spawn_in_pty(const PtyPair& pair, const PtyCommand& command) {
    std::string path_list;
    bool path_in_env = false;
    for (const auto& entry : command.env) {
        if (entry.rfind("PATH=", 0) == 0) {
            path_list = entry.substr(5);
            path_in_env = true;
        }
    }
    if (!path_in_env) {
        const char* own = std::getenv("PATH");
        path_list = own ? own : "/usr/local/bin:/usr/bin:/bin";
    }
    auto resolved = find_program(command.program, path_list);
    if (!resolved) throw os_error(ENOENT, ("cannot find program '" + command.program + "'").c_str());

    // Everything the child needs is built before it starts: it may only make system calls.
    std::vector<char*> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(command.env.size() + 1);
    for (const auto& e : command.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ChildArgs args{resolved->c_str(), argv.data(), envp.data(), pair.slave_path.c_str(),
                   command.working_dir.c_str(), 0};

    // vfork-style start: no copy of the daemon's page tables, however large the daemon is.
    constexpr std::size_t kStackSize = 256 * 1024;
    void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) throw os_error(errno, "mmap");
    // No daemon signal handler may run in the child before its dispositions are reset.
    sigset_t all, saved;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    pid_t pid = ::clone(child_entry, static_cast<char*>(stack) + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
    int clone_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ::munmap(stack, kStackSize);
    if (pid < 0) throw os_error(clone_errno, "clone");

    // Here the child has either exec'd or failed and exited.
    if (args.error != 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw os_error(args.error, ("cannot start '" + command.program + "'").c_str());
    }

    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return std::make_unique<ChildProcess>(pid, UniqueFd(pidfd));
}

}  // namespace velk::platform
