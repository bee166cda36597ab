#pragma once
// Read-only file access of status and discovery: every read is of a regular file and capped, and
// every failure reads as nothing.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "daemon/agent_docs/agent_doc_tables.hpp"
#include "wire/agent_doc.hpp"

namespace velk::agent_docs {

// At most `cap` bytes of the regular file at `path` (links followed), or nothing.
std::optional<std::string> read_regular_file_capped(const std::string& path, std::size_t cap);

// The first 262144 bytes of the file as text, invalid UTF-8 (a character cut at the limit
// included) replaced by U+FFFD; nothing when it is no readable regular file.
std::optional<std::string> read_text_lossy_prefix(const std::string& path);

// The stored target of a link at `path` (not followed), as text; nothing for anything else.
std::optional<std::string> symlink_target_text(const std::string& path);

// A regular file once links are followed.
bool is_regular_file(const std::string& path);

// Appends the asset files below `dir` (a path relative to `root`, "/"-separated) as rows of
// `provider`, taking one from `budget` each; dot-named entries and links are skipped, and
// files that cannot be read are left out.
void walk_agent_asset_dir(const std::string& root, const std::string& dir, const AgentAssetProviderDir& provider,
                          std::vector<wire::DiscoveredAgentAsset>& rows, std::size_t& budget);

}  // namespace velk::agent_docs
