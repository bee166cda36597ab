#pragma once
// The one mapping between the wire's SessionInfo and the database's session row.
#include <string>
#include <vector>

#include "daemon/db/sessions.hpp"
#include "wire/session.hpp"

namespace velk::sessions {

db::SessionRow to_session_row(const wire::SessionInfo& info);
// A row as a record: a missing or unreadable kind is the claude kind; tags that are not an
// array of strings are no tags. Fields the table does not hold start at their defaults.
wire::SessionInfo from_session_row(const db::SessionRow& row);

// Compact JSON array of strings.
std::string encode_string_list(const std::vector<std::string>& items);
// The strings of a JSON array of strings; anything else gives an empty list.
std::vector<std::string> decode_string_list(const std::string& json);

}  // namespace velk::sessions
