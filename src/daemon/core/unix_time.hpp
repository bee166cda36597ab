#pragma once
// Wall-clock time in whole milliseconds since the Unix epoch.
#include <cstdint>
#include <ctime>

namespace velk {

// Never negative: a clock before 1970 reads 0. Fractions of a millisecond are dropped.
std::int64_t unix_time_millis();
std::int64_t unix_time_millis_at(const timespec& wall_clock);

}  // namespace velk
