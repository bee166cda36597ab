#include "platform/child_start.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <linux/futex.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "platform/sched_attr_linux.hpp"
#include "platform/spawn_plan.hpp"

namespace velk::platform {
namespace {

// The child runs beside the thread that cloned it, in its memory and with its thread-local
// storage: it must not touch errno (nor a sanitizer's state), so it makes its system calls
// itself. They return -errno on failure.
#if defined(__x86_64__)
constexpr bool kStarterWaits = false;
[[gnu::always_inline]] inline long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
    long ret;
    register long r10 __asm__("r10") = d;
    __asm__ volatile("syscall" : "=a"(ret) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
    return ret;
}
#elif defined(__aarch64__)
constexpr bool kStarterWaits = false;
[[gnu::always_inline]] inline long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
    register long x8 __asm__("x8") = n;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
}
#else
// Elsewhere the starter waits at the clone, as for vfork, so errno is the child's alone.
constexpr bool kStarterWaits = true;
inline long sys(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
    const long r = ::syscall(n, a, b, c, d);
    return r < 0 ? -errno : r;
}
#endif

// The kernel's own layout, for the raw calls: glibc's wrappers leave out the two signals it keeps
// for itself, which the child must neither inherit blocked nor ignored.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};
constexpr int kSignals = 64;

constexpr std::size_t kStackBytes = 64 * 1024;

// At its exec the kernel may move the child to the least busy processor, where something else is
// running; at a normal slice it would wait there for the end of that one's (3-4 ms on a busy
// machine) while its starter waits for the exec. With the shortest slice it runs at once. The
// program keeps it only until its exec is seen; what it forks meanwhile starts at normal.
constexpr std::uint64_t kExecSliceNs = 100'000;

// Whether this kernel takes a slice of the caller's choosing for normal programs (it then reports
// the slice each has).
bool kernel_takes_slices() {
    static const bool takes = [] {
        KernelSchedAttr own{};
        return ::syscall(SYS_sched_getattr, 0, &own, sizeof own, 0) == 0 && own.sched_runtime != 0;
    }();
    return takes;
}

// Ends the exec's slice of a program. What the program has set itself by now stays: its nice, or
// a policy of its own (which keeps the slice it had, so that too is ended).
void end_exec_slice(pid_t pid) {
    KernelSchedAttr now{};
    if (::syscall(SYS_sched_getattr, pid, &now, sizeof now, 0) != 0 || now.sched_runtime != kExecSliceNs) return;
    if (now.sched_policy != SCHED_OTHER && now.sched_policy != SCHED_BATCH && now.sched_policy != SCHED_IDLE) return;
    KernelSchedAttr normal{};
    normal.size = sizeof normal;
    normal.sched_policy = now.sched_policy;
    normal.sched_nice = now.sched_nice;
    // The flag is ours while the program is still where the exec left it.
    if (now.sched_policy != SCHED_OTHER) normal.sched_flags = now.sched_flags & SCHED_FLAG_RESET_ON_FORK;
    ::syscall(SYS_sched_setattr, pid, &normal, 0);
}
constexpr int kNotYet = -1;

}  // namespace

// Everything the child reads, its stack, and what it leaves behind, kept until it has exec'd.
struct StartingChild::Launch {
    ChildStart child;
    std::vector<char*> argv;
    std::vector<char*> envp;
    // What the child reads, taken out beforehand: it calls no function that is not a system call.
    const char* exe = nullptr;
    char* const* argv_data = nullptr;
    char* const* envp_data = nullptr;
    const char* terminal = nullptr;
    const char* working_dir = nullptr;
    int streams[3] = {-1, -1, -1};
    // Where the starter may run, when the child starts pinned to the starter's processor.
    const cpu_set_t* affinity = nullptr;
    std::unique_ptr<char[]> stack{new char[kStackBytes]};
    // The kernel writes 0 here, and wakes its futex, once the child has left this memory: at its
    // exec, or at its exit when it failed.
    std::atomic<pid_t> in_our_memory{kNotYet};
    cpu_set_t starter_affinity;
    // Its priority for the exec: normal (or its starter's when that is lower) on the exec's slice.
    KernelSchedAttr exec_attr{};
    bool exec_slice = false;
    pid_t pid = -1;
    bool raised = false;  // the starter runs below nice 0
    bool exec_seen = false;
    bool waited = false;
    int error = 0;  // set by a child that failed
};

namespace {

[[noreturn, gnu::always_inline]] inline void fail(StartingChild::Launch& a, long error) {
    a.error = static_cast<int>(-error);
    sys(SYS_exit_group, 127);
    __builtin_unreachable();
}

__attribute__((no_sanitize("address", "thread", "undefined"))) int child_main(void* raw) {
    auto& a = *static_cast<StartingChild::Launch*>(raw);
    long r = 0;
    // Running now, it may run anywhere its starter may.
    if (a.affinity && (r = sys(SYS_sched_setaffinity, 0, sizeof(cpu_set_t), reinterpret_cast<long>(a.affinity))) != 0)
        fail(a, r);
    if (a.terminal) {
        // Until now the table is the daemon's: this makes one of the child's own with 0, 1 and 2.
        if ((r = sys(SYS_close_range, 3, ~0U, CLOSE_RANGE_UNSHARE)) != 0) fail(a, r);
    } else {
        // A copy of the daemon's table, made by the clone.
        for (long fd = 0; fd < 3; ++fd)
            if ((r = sys(SYS_dup3, a.streams[fd], fd, 0)) < 0) fail(a, r);
        if ((r = sys(SYS_close_range, 3, ~0U, 0)) != 0) fail(a, r);
    }
    // Signals arrived blocked. Each gets its default disposition before any is let through, so
    // no handler of the daemon's runs in a child that shares its memory.
    const KernelSigaction default_action{};
    for (long sig = 1; sig <= kSignals; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&default_action), 0, sizeof default_action.mask);
    }
    if (a.terminal) {
        if ((r = sys(SYS_setsid)) < 0) fail(a, r);
        // Opened by the new session's leader without O_NOCTTY: its controlling terminal too.
        sys(SYS_close, STDIN_FILENO);
        const long fd = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(a.terminal), O_RDWR);
        if (fd < 0) fail(a, fd);
        if (fd != STDIN_FILENO) {
            if ((r = sys(SYS_dup3, fd, STDIN_FILENO, 0)) < 0) fail(a, r);
            sys(SYS_close, fd);
        }
        if ((r = sys(SYS_dup3, STDIN_FILENO, STDOUT_FILENO, 0)) < 0) fail(a, r);
        if ((r = sys(SYS_dup3, STDIN_FILENO, STDERR_FILENO, 0)) < 0) fail(a, r);
    } else if ((r = sys(SYS_setpgid, 0, 0)) != 0) {
        fail(a, r);
    }
    if ((r = sys(SYS_chdir, reinterpret_cast<long>(a.working_dir))) != 0) fail(a, r);
    // Lowered by itself before its program's first line, so nothing the program starts inherits
    // the starter's priority and a program that sets its own priority sets it from normal.
    if ((!a.exec_slice || sys(SYS_sched_setattr, 0, reinterpret_cast<long>(&a.exec_attr), 0) != 0) && a.raised &&
        (r = sys(SYS_setpriority, PRIO_PROCESS, 0, 0)) != 0)
        fail(a, r);
    const std::uint64_t none = 0;
    sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
    r = sys(SYS_execve, reinterpret_cast<long>(a.exe), reinterpret_cast<long>(a.argv_data),
            reinterpret_cast<long>(a.envp_data));
    fail(a, r);
}

void set_signal_mask(std::uint64_t mask, std::uint64_t* old) {
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, old, sizeof mask);
}

}  // namespace

StartingChild::StartingChild(std::unique_ptr<Launch> launch) : launch_(std::move(launch)) {}

StartingChild::StartingChild(StartingChild&&) noexcept = default;

StartingChild& StartingChild::operator=(StartingChild&& other) noexcept {
    if (this != &other) {
        if (launch_) wait_for_exec();
        launch_ = std::move(other.launch_);
    }
    return *this;
}

StartingChild::~StartingChild() {
    if (launch_) wait_for_exec();
}

pid_t StartingChild::pid() const { return launch_->pid; }

void StartingChild::wait_for_exec() {
    auto& a = *launch_;
    while (a.in_our_memory.load(std::memory_order_acquire) != 0) {
        ::syscall(SYS_futex, reinterpret_cast<pid_t*>(&a.in_our_memory), FUTEX_WAIT, kNotYet, nullptr, nullptr, 0);
    }
    if (a.exec_seen) return;
    a.exec_seen = true;
    if (a.exec_slice && a.error == 0) end_exec_slice(a.pid);
}

void StartingChild::wait_started() {
    wait_for_exec();
    auto& a = *launch_;
    if (a.waited) return;
    a.waited = true;
    if (a.error != 0) throw std::system_error(a.error, std::generic_category());
}

StartingChild start_child(ChildStart child) {
    auto launch = std::make_unique<StartingChild::Launch>();
    auto& a = *launch;
    a.child = std::move(child);
    a.argv = c_string_array(a.child.argv);
    a.envp = c_string_array(a.child.env);
    a.exe = a.child.exe.c_str();
    a.argv_data = a.argv.data();
    a.envp_data = a.envp.data();
    if (!a.child.terminal.empty()) a.terminal = a.child.terminal.c_str();
    for (int fd = 0; fd < 3; ++fd) a.streams[fd] = a.child.streams[fd];
    a.working_dir = a.child.working_dir.c_str();
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, 0);  // this thread's
    a.raised = errno == 0 && nice < 0;
    if (errno == 0 && kernel_takes_slices() && ::sched_getscheduler(0) == SCHED_OTHER) {
        a.exec_slice = true;
        a.exec_attr.size = sizeof a.exec_attr;
        a.exec_attr.sched_policy = SCHED_OTHER;
        a.exec_attr.sched_flags = SCHED_FLAG_RESET_ON_FORK;
        a.exec_attr.sched_nice = a.raised ? 0 : nice;
        a.exec_attr.sched_runtime = kExecSliceNs;
    }
    static_assert(sizeof(std::atomic<pid_t>) == sizeof(pid_t));
    // A new child waits for a processor of the scheduler's choosing, behind what runs there (a
    // slice of milliseconds on a busy machine). Started on this thread's processor it runs as
    // soon as this thread goes back to waiting, and then lets itself run anywhere.
    cpu_set_t here;
    const int cpu = ::sched_getcpu();
    bool pinned = false;
    if (cpu >= 0 && cpu < CPU_SETSIZE && ::sched_getaffinity(0, sizeof a.starter_affinity, &a.starter_affinity) == 0) {
        CPU_ZERO(&here);
        CPU_SET(cpu, &here);
        pinned = ::sched_setaffinity(0, sizeof here, &here) == 0;
        if (pinned) a.affinity = &a.starter_affinity;
    }
    int flags = CLONE_VM | CLONE_CHILD_CLEARTID | SIGCHLD;
    if (a.terminal) flags |= CLONE_FILES;
    if (kStarterWaits) flags |= CLONE_VFORK;
    std::uint64_t mask = 0;
    set_signal_mask(~std::uint64_t{0}, &mask);
    const pid_t pid = ::clone(child_main, a.stack.get() + kStackBytes, flags, &a, nullptr, nullptr,
                              reinterpret_cast<pid_t*>(&a.in_our_memory));
    const int clone_error = errno;
    set_signal_mask(mask, nullptr);
    if (pinned) ::sched_setaffinity(0, sizeof a.starter_affinity, &a.starter_affinity);
    if (pid < 0) throw std::system_error(clone_error, std::generic_category(), "clone");
    a.pid = pid;
    return StartingChild(std::move(launch));
}

}  // namespace velk::platform
