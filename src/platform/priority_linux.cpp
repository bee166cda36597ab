#include <sys/resource.h>

#include <cerrno>

#include "platform/priority.hpp"

namespace velk::platform {

std::error_code raise_own_priority() {
    if (::setpriority(PRIO_PROCESS, 0, kDaemonNice) != 0) return {errno, std::generic_category()};
    return {};
}

}  // namespace velk::platform
