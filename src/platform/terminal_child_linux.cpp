#include "platform/terminal_child.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>

#include "platform/spawn_plan.hpp"

namespace velk::platform {
namespace {

// Made ready by the parent: the child only makes system calls, on its own stack.
struct ChildArgs {
    const char* exe;
    char* const* argv;
    char* const* envp;
    const char* terminal;
    const char* working_dir;
    // Where the parent may run, and the parent itself: see start_terminal_child.
    const cpu_set_t* affinity;
    pid_t parent;
    bool lower = false;  // the starter runs raised: the program gets normal priority
    int error = 0;       // set by a child that failed
};

// The kernel's own layout, for the raw calls: glibc's wrappers leave out the two signals it keeps
// for itself, which the child must neither inherit blocked nor ignored.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};
constexpr int kSignals = 64;

void set_signal_mask(std::uint64_t mask, std::uint64_t* old) {
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, old, sizeof mask);
}

[[noreturn]] void fail(ChildArgs& a) {
    a.error = errno;
    ::_exit(127);
}

int child_main(void* raw) {
    auto& a = *static_cast<ChildArgs*>(raw);
    // Until now the table is the daemon's: this makes one of the child's own with 0, 1 and 2 only.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_UNSHARE) != 0) fail(a);
    // Signals arrived blocked. Each gets its default disposition before any is let through, so
    // no handler of the daemon's runs in a child that shares its memory.
    const KernelSigaction default_action{};
    for (int sig = 1; sig <= kSignals; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        ::syscall(SYS_rt_sigaction, sig, &default_action, nullptr, sizeof default_action.mask);
    }
    if (::setsid() < 0) fail(a);
    // Opened by the new session's leader without O_NOCTTY: its controlling terminal too.
    ::close(STDIN_FILENO);
    const int fd = ::open(a.terminal, O_RDWR);
    if (fd < 0) fail(a);
    if (fd != STDIN_FILENO && (::dup2(fd, STDIN_FILENO) < 0 || ::close(fd) != 0)) fail(a);
    if (::dup2(STDIN_FILENO, STDOUT_FILENO) < 0 || ::dup2(STDIN_FILENO, STDERR_FILENO) < 0) fail(a);
    if (::chdir(a.working_dir) != 0) fail(a);
    if (a.affinity) {
        // The parent is let go anywhere once this execs, and the program runs anywhere too.
        ::sched_setaffinity(a.parent, sizeof *a.affinity, a.affinity);
        if (::sched_setaffinity(0, sizeof *a.affinity, a.affinity) != 0) fail(a);
    }
    // Lowered by itself before its program's first line, so nothing it starts inherits the
    // starter's priority; the exec itself is what is left at normal priority.
    if (a.lower && ::setpriority(PRIO_PROCESS, 0, 0) != 0) fail(a);
    set_signal_mask(0, nullptr);
    ::execve(a.exe, a.argv, a.envp);
    fail(a);
}

}  // namespace

pid_t start_terminal_child(const TerminalChild& child) {
    auto argv = c_string_array(child.argv);
    auto envp = c_string_array(child.env);
    ChildArgs args{child.exe.c_str(), argv.data(), envp.data(), child.terminal.c_str(), child.working_dir.c_str(),
                   nullptr, static_cast<pid_t>(::gettid())};
    // The child runs on it while this thread waits for its exec: one per thread serves them all.
    constexpr std::size_t kStackBytes = 64 * 1024;
    thread_local const std::unique_ptr<char[]> stack(new char[kStackBytes]);
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);  // this thread's
    args.lower = errno == 0 && nice < 0;
    // A new child waits for a processor of its own choosing, behind what runs there (a slice of
    // several milliseconds on a busy machine), while this thread waits for its exec. Started on
    // this thread's processor it runs the moment this thread waits.
    cpu_set_t affinity;
    cpu_set_t here;
    const int cpu = ::sched_getcpu();
    if (cpu >= 0 && cpu < CPU_SETSIZE && ::sched_getaffinity(0, sizeof affinity, &affinity) == 0) {
        CPU_ZERO(&here);
        CPU_SET(cpu, &here);
        if (::sched_setaffinity(0, sizeof here, &here) == 0) args.affinity = &affinity;
    }
    std::uint64_t mask = 0;
    set_signal_mask(~std::uint64_t{0}, &mask);
    const pid_t pid = ::clone(child_main, stack.get() + kStackBytes, CLONE_VM | CLONE_VFORK | CLONE_FILES | SIGCHLD, &args);
    const int clone_error = errno;
    set_signal_mask(mask, nullptr);
    if (args.affinity) ::sched_setaffinity(0, sizeof affinity, &affinity);
    if (pid < 0) throw std::system_error(clone_error, std::generic_category(), "clone");
    if (args.error != 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        throw std::system_error(args.error, std::generic_category());
    }
    return pid;
}

}  // namespace velk::platform
