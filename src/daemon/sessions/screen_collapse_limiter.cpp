#include "daemon/sessions/screen_collapse_limiter.hpp"

#include <algorithm>

#include "platform/host_probe.hpp"

namespace velk::sessions {

std::size_t screen_collapse_permits(std::optional<std::size_t> processors) {
    if (!processors) return 2;
    return std::clamp<std::size_t>(*processors / 2, 2, 8);
}

std::shared_ptr<AsyncSemaphore> screen_collapse_limiter() {
    static const auto limiter = std::make_shared<AsyncSemaphore>(screen_collapse_permits(platform::usable_cpu_count()));
    return limiter;
}

}  // namespace velk::sessions
