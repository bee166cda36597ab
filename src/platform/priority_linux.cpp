#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/priority.hpp"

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

}  // namespace velk::platform
