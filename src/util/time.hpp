#pragma once
// Wall-clock times in the RFC 3339 forms the daemon reads and writes.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace velk {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

SystemTime now_utc();
// UTC with "Z" and the fractional seconds the daemon writes.
std::string format_rfc3339(SystemTime t);
// Accepts RFC 3339 with "Z" or a numeric offset; throws velk::Error with the exact text otherwise.
SystemTime parse_rfc3339(std::string_view text);
std::int64_t unix_millis(SystemTime t);

}  // namespace velk
