#include "platform/pty.hpp"

#include <fcntl.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

[[noreturn]] void child_fail(int errpipe) {
    int err = errno;
    ssize_t ignored = ::write(errpipe, &err, sizeof err);
    (void)ignored;
    ::_exit(127);
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void child_after_fork(const char* exe, char* const* argv, char* const* envp,
                                   const char* slave_path, const char* dir, int errpipe) {
    for (int sig = 1; sig < 65; ++sig) {
        KernelSigaction sa{SIG_DFL, 0, nullptr, 0};
        ::syscall(SYS_rt_sigaction, sig, &sa, nullptr, sizeof(std::uint64_t));
    }
    if (::setsid() < 0) child_fail(errpipe);
    int fd = ::open(slave_path, O_RDWR);
    if (fd < 0) child_fail(errpipe);
    if (::ioctl(fd, TIOCSCTTY, 0) != 0) child_fail(errpipe);
    for (int target = 0; target < 3; ++target) {
        if (fd != target && ::dup2(fd, target) < 0) child_fail(errpipe);
    }
    if (fd > 2) ::close(fd);
    if (::chdir(dir) != 0) child_fail(errpipe);
    // Whatever a library opened without close-on-exec still stays out of the program.
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    std::uint64_t empty = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, sizeof empty);
    ::execve(exe, argv, envp);
    child_fail(errpipe);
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

    // Everything the child needs is built before fork: after it, only system calls.
    std::vector<char*> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(command.env.size() + 1);
    for (const auto& e : command.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const char* exe = resolved->c_str();
    const char* slave = pair.slave_path.c_str();
    const char* dir = command.working_dir.c_str();

    int errpipe[2];
    if (::pipe2(errpipe, O_CLOEXEC) != 0) throw os_error(errno, "pipe");
    UniqueFd err_read(errpipe[0]);
    UniqueFd err_write(errpipe[1]);

    // No daemon signal handler may run in the child before its dispositions are reset.
    sigset_t all, saved;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    pid_t pid = ::fork();
    if (pid == 0) child_after_fork(exe, argv.data(), envp.data(), slave, dir, err_write.get());
    int fork_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0) throw os_error(fork_errno, "fork");
    err_write.reset();

    // The pipe closes on a successful exec; otherwise it carries the child's errno.
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(err_read.get(), &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw os_error(child_errno, ("cannot start '" + command.program + "'").c_str());
    }

    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return std::make_unique<ChildProcess>(pid, UniqueFd(pidfd));
}

}  // namespace velk::platform
