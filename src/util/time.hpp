#pragma once
// Wall-clock times in the RFC 3339 forms the daemon reads and writes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velk {

// UTC instant with nanosecond resolution (years 1677 to 2262).
using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Fraction digits written after the seconds.
enum class SecondsFormat {
    secs,     // none
    millis,   // always 3
    micros,   // always 6
    nanos,    // always 9
    auto_si,  // none when zero, else 3, 6 or 9: the fewest that are exact
};

SystemTime now_utc();

// The daemon's usual form: UTC, auto_si fraction, "Z" (2024-05-23T10:11:12.500Z).
std::string format_rfc3339(SystemTime t);
// `use_z` false writes the offset as "+00:00" (the form stored in most database tables).
std::string format_rfc3339(SystemTime t, SecondsFormat digits, bool use_z);
// The same appended to `out`, with no text of its own (a session list writes two per session).
void append_rfc3339(std::string& out, SystemTime t);
void append_rfc3339(std::string& out, SystemTime t, SecondsFormat digits, bool use_z);

// Lenient reader used for JSON and most stored times: "T", "t" or a space between date and time;
// white space around fields; any number of fraction digits (beyond nine ignored); "Z", "z", "UTC"
// in any case, or a numeric offset below 24 hours with or without a colon; trailing white space.
// Converts to UTC. Throws velk::Error whose message is the reason, one of "input is out of range",
// "input is not enough for unique date and time", "input contains invalid characters",
// "premature end of input" or "trailing input".
SystemTime parse_rfc3339(std::string_view text);
std::optional<SystemTime> try_parse_rfc3339(std::string_view text, std::string* reason = nullptr);

// Strict RFC 3339 (fixed-width fields, "T"/"t"/space, "Z" or "+hh:mm" up to 23:59, nothing after),
// with the same reasons.
SystemTime parse_rfc3339_strict(std::string_view text);
std::optional<SystemTime> try_parse_rfc3339_strict(std::string_view text, std::string* reason = nullptr);

// Milliseconds since the Unix epoch, rounded toward the past.
std::int64_t unix_millis(SystemTime t);
// Saturates at the ends of SystemTime's range.
SystemTime from_unix_millis(std::int64_t millis);
// Whole seconds since the Unix epoch; a time before it reads 0.
std::int64_t unix_seconds(SystemTime t);

// The current wall-clock time in these units.
std::int64_t unix_millis_now();
std::int64_t unix_seconds_now();

}  // namespace velk
