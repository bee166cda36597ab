/*
 * Checks CronExpression from two sides: which instant follows a given one, and which texts are
 * refused and in what words. Both tests walk a table, so a new rule usually needs just a new row,
 * and SCOPED_TRACE names the row in a failure. Times go in and come out as RFC 3339 text, so the
 * time helpers are exercised along with the cron code. Refusals are compared as whole strings,
 * which makes their wording part of the tested behaviour.
 */
#include <gtest/gtest.h>

#include "daemon/tasks/cron_expression.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace velk::tasks {
namespace {

struct NextCase {
    const char* expression;
    const char* after;
    const char* expected;  // null: no later occurrence
};

// The result lies strictly after the given instant, even when that instant matches: "30 * * * * *"
// from 10:00:30 gives 10:01:30. A step counts from the start of its range, so 8-18/5 means hours
// 8, 13 and 18, and 10/20 means seconds 10, 30 and 50. When both day fields are restricted, both
// must hold: the 13th first falls on a Friday in 2024 in September.
TEST(CronExpression, NextOccurrences) {
    const NextCase cases[] = {
        // every second, every fifth second, a fixed second
        {"* * * * * *", "2024-05-01T10:00:00Z", "2024-05-01T10:00:01Z"},
        {"* * * * * *", "2024-05-01T10:00:00.5Z", "2024-05-01T10:00:01Z"},
        {"*/5 * * * * *", "2024-05-01T10:00:03Z", "2024-05-01T10:00:05Z"},
        {"*/5 * * * * *", "2024-05-01T10:00:55Z", "2024-05-01T10:01:00Z"},
        {"30 * * * * *", "2024-05-01T10:00:30Z", "2024-05-01T10:01:30Z"},
        // full hours, lists, ranges, stepped ranges
        {"0 0 * * * *", "2024-05-01T10:15:00Z", "2024-05-01T11:00:00Z"},
        {"0 15,45 9-17 * * *", "2024-05-01T17:45:00Z", "2024-05-02T09:15:00Z"},
        {"0 0 8-18/5 * * *", "2024-05-01T09:00:00Z", "2024-05-01T13:00:00Z"},
        {"10/20 * * * * *", "2024-05-01T10:00:31Z", "2024-05-01T10:00:50Z"},
        // end of day, month, year
        {"0 0 0 * * *", "2024-12-31T23:59:59Z", "2025-01-01T00:00:00Z"},
        {"0 0 12 31 * *", "2024-04-01T00:00:00Z", "2024-05-31T12:00:00Z"},
        {"0 0 0 30 * *", "2024-01-30T00:00:00Z", "2024-03-30T00:00:00Z"},
        // leap years
        {"0 0 0 29 2 *", "2024-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
        {"0 0 0 29 FEB *", "2023-01-01T00:00:00Z", "2024-02-29T00:00:00Z"},
        {"0 0 0 29 2 * 2100", "2024-01-01T00:00:00Z", nullptr},  // 2100 is no leap year
        // names and day of week (1 = Sunday)
        {"0 0 9 * * MON-FRI", "2024-05-03T10:00:00Z", "2024-05-06T09:00:00Z"},  // Fri → Mon
        {"0 0 9 * * 1", "2024-05-01T00:00:00Z", "2024-05-05T09:00:00Z"},        // a Sunday
        {"0 0 9 * * sat", "2024-05-01T00:00:00Z", "2024-05-04T09:00:00Z"},
        {"0 0 0 1 jan-mar/2 *", "2024-01-01T00:00:00Z", "2024-03-01T00:00:00Z"},
        {"0 0 0 13 * FRI", "2024-01-01T00:00:00Z", "2024-09-13T00:00:00Z"},  // both day fields
        {"0 0 0 ? * 7", "2024-05-01T00:00:00Z", "2024-05-04T00:00:00Z"},
        // year field
        {"0 0 0 1 1 * 2030", "2024-05-01T00:00:00Z", "2030-01-01T00:00:00Z"},
        {"0 0 0 1 1 * 2020-2023", "2024-05-01T00:00:00Z", nullptr},
        // shorthands
        {"@yearly", "2024-05-01T00:00:00Z", "2025-01-01T00:00:00Z"},
        {"@monthly", "2024-05-01T00:00:00Z", "2024-06-01T00:00:00Z"},
        {"@weekly", "2024-05-01T00:00:00Z", "2024-05-05T00:00:00Z"},
        {"@daily", "2024-05-01T00:00:00Z", "2024-05-02T00:00:00Z"},
        {"@hourly", "2024-05-01T00:59:59Z", "2024-05-01T01:00:00Z"},
        // white space between fields is any run of blanks and tabs
        {"  0\t0  12 * * *  ", "2024-05-01T12:00:00Z", "2024-05-02T12:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.expression) + " after " + c.after);
        auto expr = CronExpression::parse(c.expression);
        auto next = expr.next_after(parse_rfc3339(c.after));
        // Running out of occurrences is an empty result, not an exception: 2020-2023 seen from
        // 2024 parses well and then yields nothing.
        if (!c.expected) {
            EXPECT_FALSE(next.has_value());
            continue;
        }
        // Stops the test before the dereference below, which an empty optional would make
        // undefined.
        ASSERT_TRUE(next.has_value());
        // Comparing text also pins the precision: a start of 10:00:00.5 must come out as
        // 10:00:01Z, with no fraction carried over.
        EXPECT_EQ(format_rfc3339(*next), c.expected);
    }
}

// What is allowed depends on the place: "?" stands in the day-of-month field above but is refused
// for seconds, and blanks around fields are skipped while "@daily " with a trailing one is no
// shorthand.
TEST(CronExpression, RefusesUnreadableExpressions) {
    const std::pair<const char*, const char*> cases[] = {
        {"*/5 * * * *",
         "expected 6 or 7 fields (seconds minutes hours day-of-month month day-of-week [year]), found 5"},
        {"", "expected 6 or 7 fields (seconds minutes hours day-of-month month day-of-week [year]), found 0"},
        {"0 0 0 1 1 * 2024 1",
         "expected 6 or 7 fields (seconds minutes hours day-of-month month day-of-week [year]), found 8"},
        {"60 * * * * *", "value 60 out of range 0-59 in the seconds field"},
        {"0 0 24 * * *", "value 24 out of range 0-23 in the hours field"},
        {"0 0 0 0 * *", "value 0 out of range 1-31 in the day-of-month field"},
        {"0 0 0 * 13 *", "value 13 out of range 1-12 in the month field"},
        {"0 0 0 * * 0", "value 0 out of range 1-7 in the day-of-week field"},
        {"0 0 0 1 1 * 1969", "value 1969 out of range 1970-2100 in the year field"},
        {"0 0 0 * FOO *", "unreadable value \"FOO\" in the month field"},
        {"*/0 * * * * *", "step 0 in the seconds field"},
        {"5-1 * * * * *", "range 5-1 runs backwards in the seconds field"},
        {"1,,2 * * * * *", "empty list item in the seconds field"},
        {"? * * * * *", "unreadable value \"?\" in the seconds field"},
        {"@every", "unknown shorthand (use @yearly, @monthly, @weekly, @daily or @hourly)"},
        {"@daily ", "unknown shorthand (use @yearly, @monthly, @weekly, @daily or @hourly)"},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        // Fresh for each row, so a reason left by an earlier one cannot pass for this one's.
        std::string why;
        EXPECT_FALSE(CronExpression::try_parse(text, &why).has_value());
        EXPECT_EQ(why, reason);
    }
    // The throwing form wraps the same reason: parse puts the quoted expression in front of what
    // try_parse reports.
    try {
        CronExpression::parse("*/5 * * * *");
        FAIL() << "five fields parsed";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(),
                  "invalid cron expression \"*/5 * * * *\": expected 6 or 7 fields (seconds minutes hours "
                  "day-of-month month day-of-week [year]), found 5");
    }
}

}  // namespace
}  // namespace velk::tasks
