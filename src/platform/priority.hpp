#pragma once
// Scheduling priority of the daemon's own process.
#include <system_error>

namespace velk::platform {

// The nice value the daemon asks for.
inline constexpr int kDaemonNice = -10;

// Lowers the nice value of every thread of the process to kDaemonNice; the error says why it
// could not.
std::error_code raise_own_priority();

// Asks for short turns on a processor for the calling thread, so that once woken it takes a
// processor from a busy program at once instead of at the end of that program's turn (a few
// milliseconds, at the next tick). For threads that answer a user and then sleep; silent where
// the kernel has no such setting.
void prefer_short_turns();

}  // namespace velk::platform
