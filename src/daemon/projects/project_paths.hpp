#pragma once
// Client paths inside a project. A client path may hold only plain names and "."; after every
// link is resolved the location must still lie inside the canonical project root, compared by
// whole components. Errors are the readable messages replies carry.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/host/file_io.hpp"
#include "platform/beneath_dir.hpp"

namespace velk::projects {

namespace fs = std::filesystem;

struct ParentTarget {
    fs::path root;    // canonical
    fs::path target;  // canonical parent / last component as written (not resolved)
};

// An existing location inside the project; the canonical root for "", "/" or ".".
host::Resolved<fs::path> resolve_project_path(const std::string& root, std::string_view client_path);
// A location whose parent exists inside the project; the last component is not resolved.
host::Resolved<ParentTarget> resolve_project_parent(const std::string& root, std::string_view client_path);
// The folder holding `target` (a location resolved beneath the canonical `root`) pinned
// (platform::pin_below): nothing lands or goes outside the project through a link swapped in
// since the path was resolved. With `made_with`, the root opened has to be that directory.
host::Resolved<platform::PinnedEntry> pin_target(const fs::path& root, const fs::path& target,
                                                 std::optional<platform::DirIdentity> made_with = std::nullopt);

// `path` relative to `root`, '/'-separated, invalid UTF-8 as U+FFFD; "" for the root itself.
std::string project_relative_path(const fs::path& root, const fs::path& path);
// A name or path as project replies show it: invalid UTF-8 as U+FFFD, every backslash as "/"
// (client paths use either separator).
std::string project_display_path(std::string_view path);

}  // namespace velk::projects
