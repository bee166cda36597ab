#pragma once
// Fixed orders of two client listings: the entries of one project directory level and the
// results of a node discovery. Both lists are sorted with a stable sort by these keys.
#include <optional>
#include <string>
#include <string_view>

#include "wire/project.hpp"

namespace velk::wire {

// Directories first, then files and links together (a link to a directory included); within a
// group by the full Unicode lower case of the names, compared byte by byte. Strict "less than".
bool project_file_order(const FsEntry& a, const FsEntry& b);

// 0 tailscale, 1 lan, 2 localhost, 3 docker, 4 subnet, 5 anything else or none (exact match).
int discovery_source_rank(const std::optional<std::string>& source);

// Full Unicode lower-case mapping, final sigma included; bytes that are not UTF-8 stay as they are.
std::string unicode_lowercase(std::string_view text);

}  // namespace velk::wire
