#pragma once
// Client paths inside a project. A client path may hold only plain names and "."; after every
// link is resolved the location must still lie inside the canonical project root, compared by
// whole components. Errors are the readable messages replies carry.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "daemon/core/project_roots.hpp"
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
// A project's folder as one request acts on it: opened once and held to its recorded owner
// (open_project_folder), with the canonical path every location of the request is resolved
// against.
struct OpenRoot {
    platform::BeneathDir dir;
    fs::path canonical;
};
// "project root unavailable: …" when it cannot be opened (another account's link on the way
// included), "project root … is not the directory the project was made with" for another owner.
host::Resolved<OpenRoot> open_root(const std::string& dir, const RecordedOwner& owner);
// The folder holding `target` (a location resolved beneath `root.canonical`) reached from the
// opened root one name at a time without following a link (platform::pin_below): nothing lands,
// goes or is read outside the project through a link swapped in since the path was resolved.
host::Resolved<platform::PinnedEntry> pin_target(const OpenRoot& root, const fs::path& target);
// A location resolved beneath the opened root as a path the kernel reaches through handles: the
// root's own handle for the root, else the pinned folder's with the last name not looked up
// again. `pinned` keeps the folder open while the path is used.
host::Resolved<std::string> reach(const OpenRoot& root, const fs::path& location,
                                  std::optional<platform::PinnedEntry>& pinned);

// `path` relative to `root`, '/'-separated, invalid UTF-8 as U+FFFD; "" for the root itself.
std::string project_relative_path(const fs::path& root, const fs::path& path);
// A name or path as project replies show it: invalid UTF-8 as U+FFFD, every backslash as "/"
// (client paths use either separator).
std::string project_display_path(std::string_view path);

}  // namespace velk::projects
