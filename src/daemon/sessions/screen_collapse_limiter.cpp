#include "daemon/sessions/screen_collapse_limiter.hpp"

#include <sched.h>

#include <algorithm>

namespace velk::sessions {

namespace {
std::optional<std::size_t> available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
    const int n = CPU_COUNT(&set);
    return n > 0 ? std::optional<std::size_t>(static_cast<std::size_t>(n)) : std::nullopt;
}
}  // namespace

std::size_t screen_collapse_permits(std::optional<std::size_t> processors) {
    if (!processors) return 2;
    return std::clamp<std::size_t>(*processors / 2, 2, 8);
}

std::shared_ptr<AsyncSemaphore> screen_collapse_limiter() {
    static const auto limiter = std::make_shared<AsyncSemaphore>(screen_collapse_permits(available_processors()));
    return limiter;
}

}  // namespace velk::sessions
