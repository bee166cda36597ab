#pragma once
// The text file a client gets for ExportSession: its suggested name and its content.
#include <string>
#include <vector>

#include "wire/session.hpp"

namespace velk::session {

// The name with every space turned into "-" (or "session"), "_", the UTC creation date, ".txt".
std::string session_export_filename(const wire::SessionInfo& info);

// Header lines (session id, name when set, creation time in UTC, working directory), "---", then
// every output line except resize markers, each ended by a line feed.
std::string session_export_content(const wire::SessionInfo& info, const std::vector<std::string>& lines);

}  // namespace velk::session
