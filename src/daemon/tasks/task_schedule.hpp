#pragma once
// When a task runs next, and which schedules a task may be given.
#include <cstdint>
#include <optional>

#include "util/time.hpp"
#include "wire/types.hpp"

namespace velk::tasks {

// The longest interval, retry delay and time-out a task may have: far beyond any real use, and
// small enough that adding it to any time of this century stays representable.
inline constexpr std::uint64_t kMaxTaskSeconds = 100ULL * 366 * 24 * 3600;

// one_shot: `base`; interval: `base` plus the interval; cron: the first occurrence after the
// current time (`now`), ignoring `base`. Nothing when a cron expression does not parse or has no
// later occurrence, or when the sum leaves the representable range.
std::optional<SystemTime> compute_next_run_at(const wire::TaskSchedule& schedule, SystemTime base, SystemTime now);

// `t` plus `seconds`, or nothing when the result is not representable.
std::optional<SystemTime> add_seconds(SystemTime t, std::uint64_t seconds);
// `t` plus `seconds`, held at the largest representable time.
SystemTime add_seconds_saturating(SystemTime t, std::uint64_t seconds);

// Refuses what would never run as meant: an unreadable cron expression ("invalid cron expression
// …"), an interval of 0 and one beyond kMaxTaskSeconds. Throws velk::Error.
void validate_schedule(const wire::TaskSchedule& schedule);
// Refuses a retry delay or time-out beyond kMaxTaskSeconds. Throws velk::Error.
void validate_duration(const char* field, std::uint64_t seconds);

}  // namespace velk::tasks
