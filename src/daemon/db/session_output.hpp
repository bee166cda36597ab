#pragma once
// The session output store: table `session_output`, captured terminal lines of sessions.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/db/database.hpp"
#include "util/uuid.hpp"

namespace velk::db {

// Lines that begin with this are terminal-size records; no prune deletes them.
inline constexpr std::string_view kResizeMarker = "__VELK_RESIZE__:";
// Longer lines (and empty ones) are not stored.
inline constexpr std::size_t kMaxOutputLineBytes = 8192;

// Stores the lines in one transaction, each with its own insertion time. Output for a session
// without a row is dropped without an error. After a large batch the connection's unused cache
// pages are given back.
void db_append_session_output(Database& db, const Uuid& session_id, std::span<const std::string_view> lines);
void db_append_session_output(Database& db, const Uuid& session_id, std::span<const std::string> lines);
// The newest `limit` lines of the session, oldest first; a negative limit reads them all.
std::vector<std::string> db_load_session_output_tail(Database& db, const Uuid& session_id, std::int64_t limit);
// Deletes lines older than `max_age_days`, then all but the newest `keep_rows` lines of each
// session, never a resize-marker line. Returns the number of rows deleted.
std::int64_t db_prune_session_output(Database& db, std::int64_t keep_rows, std::uint32_t max_age_days);

}  // namespace velk::db
