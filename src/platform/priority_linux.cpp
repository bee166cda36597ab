#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/priority.hpp"
#include "platform/sched_attr_linux.hpp"

namespace velk::platform {

std::error_code raise_own_priority() {
    // A nice value belongs to one thread here, not to the process: every thread already running
    // is raised, and the threads they start later inherit it.
    std::error_code tasks_error;
    std::filesystem::directory_iterator tasks("/proc/self/task", tasks_error);
    if (tasks_error) {
        if (::setpriority(PRIO_PROCESS, 0, kDaemonNice) != 0) return {errno, std::generic_category()};
        return {};
    }
    std::error_code first;
    for (const auto& task : tasks) {
        const auto tid = static_cast<id_t>(std::strtoul(task.path().filename().c_str(), nullptr, 10));
        // ESRCH: the thread ended meanwhile.
        if (::setpriority(PRIO_PROCESS, tid, kDaemonNice) != 0 && errno != ESRCH && !first)
            first = {errno, std::generic_category()};
    }
    return first;
}

void prefer_short_turns() {
    // The kernel's shortest turn for a normal thread. Its nice value stays: the attributes are
    // read first and written back with only the turn changed.
    constexpr std::uint64_t kTurnNs = 100'000;
    KernelSchedAttr attr{};
    if (::syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return;
    if (attr.sched_policy != SCHED_OTHER && attr.sched_policy != SCHED_BATCH) return;
    attr.size = sizeof attr;
    attr.sched_flags = 0;
    attr.sched_runtime = kTurnNs;
    (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
}

}  // namespace velk::platform
