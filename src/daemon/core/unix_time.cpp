/*
 * Reads the realtime clock and turns its timespec into milliseconds.
 */
#include "daemon/core/unix_time.hpp"

namespace velk {

std::int64_t unix_time_millis_at(const timespec& t) {
    if (t.tv_sec < 0) return 0;
    // 2 s and 7,999,999 ns give 2007.
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

std::int64_t unix_time_millis() {
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    return unix_time_millis_at(t);
}

}  // namespace velk
