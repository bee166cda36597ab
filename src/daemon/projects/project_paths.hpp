#pragma once
// Client paths inside a project. A client path may hold only plain names and "."; after every
// link is resolved the location must still lie inside the canonical project root, compared by
// whole components. Errors are the readable messages replies carry.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/beneath_dir.hpp"

namespace velk::projects {

namespace fs = std::filesystem;

// A value or the message that refuses it.
template <typename T>
struct Resolved {
    std::optional<T> value;
    std::string error;
    explicit operator bool() const { return value.has_value(); }
    static Resolved fail(std::string message) { return Resolved{std::nullopt, std::move(message)}; }
};

struct ParentTarget {
    fs::path root;    // canonical
    fs::path target;  // canonical parent / last component as written (not resolved)
};

// The canonical form of an existing path (every link resolved); the OS error text on failure.
Resolved<fs::path> canonical_path(const fs::path& path);
// Whether `path` is `root` or lies below it, by whole components (both canonical).
bool is_within(const fs::path& root, const fs::path& path);

// An existing location inside the project; the canonical root for "", "/" or ".".
Resolved<fs::path> resolve_project_path(const std::string& root, std::string_view client_path);
// A location whose parent exists inside the project; the last component is not resolved.
Resolved<ParentTarget> resolve_project_parent(const std::string& root, std::string_view client_path);
// The folder holding `target` (a location resolved beneath the canonical `root`) pinned
// (platform::pin_below): nothing lands or goes outside the project through a link swapped in
// since the path was resolved.
Resolved<platform::PinnedEntry> pin_target(const fs::path& root, const fs::path& target);

// `path` relative to `root`, '/'-separated, invalid UTF-8 as U+FFFD; "" for the root itself.
std::string project_relative_path(const fs::path& root, const fs::path& path);
// A name or path as project replies show it: invalid UTF-8 as U+FFFD, every backslash as "/"
// (client paths use either separator).
std::string project_display_path(std::string_view path);

// A zero byte among the first 8192 bytes.
bool looks_binary(std::string_view bytes);
// The MIME type of the last component's extension (ASCII case-insensitive).
std::string mime_type_for_path(const fs::path& path);

// Copies the tree `from` into the new directory `to` (its parent must exist; an existing `to`
// fails). Links are recreated as links, never followed; a destination inside the source is
// refused. Returns the first error's text; what was copied before it stays.
std::optional<std::string> copy_dir_recursive(const fs::path& from, const fs::path& to);

}  // namespace velk::projects
