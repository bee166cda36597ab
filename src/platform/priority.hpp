#pragma once
// Scheduling priority of the daemon's own process.
#include <system_error>

namespace velk::platform {

// The nice value the daemon asks for.
inline constexpr int kDaemonNice = -10;

// Lowers the nice value of every thread of the process to kDaemonNice; the error says why it
// could not.
std::error_code raise_own_priority();

}  // namespace velk::platform
