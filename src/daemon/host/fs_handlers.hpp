#pragma once
// The host file browser's operations on this node's disk, by absolute path. Each takes the
// label of the serving node, which every reply carries as its node_id, and returns one reply.
#include <optional>
#include <string>
#include <string_view>

#include "wire/answer.hpp"
#include "wire/server_message.hpp"

namespace velk::host {

// Nothing when `path` is usable, else "path is required" or "path must be absolute".
std::optional<std::string> require_absolute_path(std::string_view path);
// The path as replies show it: invalid UTF-8 replaced by U+FFFD, nothing else changed.
std::string display_path(std::string_view path);

// One level of a directory: FsListResult (directories first, then by lower-cased name, at most
// 5000 entries) or FsError.
wire::Answer<wire::ClientMessageKind::FsList> fs_list(const std::string& node_label, const std::string& path);

}  // namespace velk::host
