#pragma once
// The text form of times in the database: RFC 3339 in UTC with a "+00:00" offset.
#include <optional>
#include <string>
#include <string_view>

#include "util/time.hpp"

namespace velk::db {

// "YYYY-MM-DDTHH:MM:SS+00:00", with a fraction of 3, 6 or 9 digits (the fewest that hold it
// exactly) before the offset when it is not zero.
inline std::string format_db_time(SystemTime t) { return format_rfc3339(t, SecondsFormat::auto_si, /*use_z=*/false); }

// Strict RFC 3339 ("T", "t" or a space between date and time; "Z" or a numeric offset), converted
// to UTC; nothing when the text does not parse.
inline std::optional<SystemTime> parse_db_time(std::string_view text) { return try_parse_rfc3339_strict(text); }

// The lenient reader (white space, any fraction length, colon-less offsets) for columns whose
// readers accept more.
inline std::optional<SystemTime> parse_db_time_lenient(std::string_view text) { return try_parse_rfc3339(text); }

}  // namespace velk::db
