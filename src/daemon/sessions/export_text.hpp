#pragma once
// The text file a client gets for ExportSession: its suggested name and its content.
#include <optional>
#include <string>
#include <vector>

#include "util/time.hpp"
#include "wire/session.hpp"

namespace velk::sessions {

// "<name with - for spaces | session>_YYYY-MM-DD.txt", the date of `created_at` in UTC.
std::string export_file_name(const std::optional<std::string>& name, SystemTime created_at);
std::string session_export_filename(const wire::SessionInfo& info);
// "2025-03-07 09:05:02.250 UTC": a fraction only when there is one, in the fewest of 3, 6 or 9 digits.
std::string export_time_text(SystemTime t);

// Header lines (session id, name when set, creation time in UTC, working directory), "---", then
// every output line except resize markers, each ended by a line feed.
std::string session_export_content(const wire::SessionInfo& info, const std::vector<std::string>& lines);

// A terminal's captured output as lines of text: the chunks joined (resize markers left out) and
// cut at each line feed, a carriage return before it dropped; a last line without one still
// counts. When the chunks do not begin a line, their first partial line is left out, so no line
// is exported in part.
std::vector<std::string> terminal_text_lines(const std::vector<std::string>& chunks, bool starts_text_line);

}  // namespace velk::sessions
