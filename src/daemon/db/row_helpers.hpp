#pragma once
// Small rules between stored rows and records: column defaults and the stored schema version.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/uuid.hpp"

namespace velk::db {

// Texts that stand in for a column that cannot be read as text.
inline constexpr std::string_view kDefaultRunAsUsers = "{}";    // projects.run_as_users
inline constexpr std::string_view kDefaultTags = "[]";          // sessions.tags
inline constexpr std::string_view kDefaultProvider = "claude";  // sessions.provider

// Reads a stored schema version: an optional "+", then decimal digits only, at most 2^32-1.
// Anything else (empty, spaces, "-", letters, overflow) gives nothing.
std::optional<std::uint32_t> parse_schema_version(std::string_view text);

// A UUID in any accepted text form, or nothing.
std::optional<Uuid> parse_uuid_lenient(std::string_view text);

// The node of a new project: the requested node when it parses as a UUID, else `fallback`
// (this node's id when the daemon runs a cluster node).
std::optional<Uuid> node_for_new_project(const std::optional<std::string>& requested,
                                         const std::optional<Uuid>& fallback);

}  // namespace velk::db
