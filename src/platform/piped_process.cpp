#include "platform/piped_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>

#include "platform/pty.hpp"

namespace velk::platform {
namespace {

std::system_error os_error(int err, const std::string& what) {
    return std::system_error(err, std::generic_category(), what);
}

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
    const char* dir;
    int fds[3];
    int error;
};

// Runs in the child, which shares the parent's memory until it execs: plain system calls only.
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
    if (::setpgid(0, 0) < 0) fail();
    for (int target = 0; target < 3; ++target) {
        if (::dup2(a->fds[target], target) < 0) fail();
    }
    if (::chdir(a->dir) != 0) fail();
    ::setpriority(PRIO_PROCESS, 0, 0);
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    std::uint64_t empty = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, sizeof empty);
    ::execve(a->exe, a->argv, a->envp);
    fail();
    return 127;
}

void make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw os_error(errno, "pipe");
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
}

}  // namespace

PipedChild spawn_piped(const PipedCommand& command) {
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
    if (!resolved) throw os_error(ENOENT, "cannot find program '" + command.program + "'");

    PipedChild out;
    UniqueFd child_in, child_out, child_err;
    make_pipe(child_in, out.stdin_fd);
    make_pipe(out.stdout_fd, child_out);
    make_pipe(out.stderr_fd, child_err);

    std::vector<char*> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(command.env.size() + 1);
    for (const auto& e : command.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ChildArgs args{resolved->c_str(), argv.data(), envp.data(), command.working_dir.c_str(),
                   {child_in.get(), child_out.get(), child_err.get()}, 0};

    constexpr std::size_t kStackSize = 256 * 1024;
    void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) throw os_error(errno, "mmap");
    sigset_t all, saved;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    pid_t pid = ::clone(child_entry, static_cast<char*>(stack) + kStackSize, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
    int clone_errno = errno;
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ::munmap(stack, kStackSize);
    if (pid < 0) throw os_error(clone_errno, "clone");
    if (args.error != 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw os_error(args.error, "cannot start '" + command.program + "'");
    }
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    out.process = std::make_unique<ChildProcess>(pid, UniqueFd(pidfd));
    return out;
}

bool kill_piped_group(std::uint32_t leader_pid) {
    if (leader_pid <= 1) return false;
    return ::kill(-static_cast<pid_t>(leader_pid), SIGKILL) == 0;
}

}  // namespace velk::platform
