#pragma once
// Cron expressions of scheduled tasks: six fields with seconds, an optional seventh for the year,
// or one of the shorthands @yearly, @monthly, @weekly, @daily and @hourly. Occurrences are in UTC.
//
// Fields, in order: seconds 0-59, minutes 0-59, hours 0-23, day of month 1-31, month 1-12 or
// JAN-DEC, day of week 1-7 or SUN-SAT (1 is Sunday), year 1970-2100. A field is a comma list of
// `*`, `N`, `N-M`, each optionally followed by `/STEP`; `N/STEP` runs from N to the field's end.
// `?` stands for `*` in the two day fields. Names are case-insensitive. When both day fields are
// restricted, a day must match both.
#include <bitset>
#include <optional>
#include <string>
#include <string_view>

#include "util/time.hpp"

namespace velk::tasks {

inline constexpr int kCronFirstYear = 1970;
inline constexpr int kCronLastYear = 2100;

class CronExpression {
public:
    // Throws velk::Error "invalid cron expression \"…\": <reason>".
    static CronExpression parse(std::string_view text);
    static std::optional<CronExpression> try_parse(std::string_view text, std::string* reason = nullptr);

    // The first occurrence strictly after `t`, or nothing when there is none up to the last year.
    std::optional<SystemTime> next_after(SystemTime t) const;

private:
    CronExpression() = default;

    std::bitset<60> seconds_;
    std::bitset<60> minutes_;
    std::bitset<24> hours_;
    std::bitset<32> days_;     // 1-31
    std::bitset<13> months_;   // 1-12
    std::bitset<7> weekdays_;  // 0 = Sunday
    std::bitset<kCronLastYear - kCronFirstYear + 1> years_;
};

}  // namespace velk::tasks
