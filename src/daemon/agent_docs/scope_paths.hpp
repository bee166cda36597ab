#pragma once
// Paths beneath a scope root: the plain-component rule, joining, and whether a destination
// resolves inside the managed scope.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::agent_docs {

// The components of a relative path when every one is a plain name ("/" and "\" separate; empty
// and non-leading "." components are dropped); nothing when the path starts at a root, starts with
// a "." component or has a ".." anywhere. An empty path has no components and passes.
std::optional<std::vector<std::string>> plain_components(std::string_view rel_path);
inline bool is_safe_asset_rel_path(std::string_view rel_path) { return plain_components(rel_path).has_value(); }

// The root's text, "/" unless it already ends in one, then `rel_path` as given.
std::string join_scope_path(std::string_view root, std::string_view rel_path);

// "<strerror> (os error N)".
std::string os_error_text(int err);

// The destination's final location when it resolves inside the canonical scope root, else the
// reason a write there would be refused. Reads the file system, changes nothing.
struct ScopeResolution {
    std::optional<std::string> location;
    std::optional<std::string> error;
    bool outside = false;            // the error is that the location lies outside the scope
    std::vector<std::string> below;  // the location's components beneath the canonical root
};
ScopeResolution resolve_in_managed_scope(const std::string& root, const std::string& destination);

// Where a file of the scope at `rel_path` (plain components) is written: written where status
// says it lands, links that stay inside the scope followed as far as the location they resolve
// to. The write beneath the root then follows no link, so that one put there since is refused
// rather than followed out.
struct ScopeWriteTarget {
    std::vector<std::string> below;  // beneath the canonical root
    std::optional<std::string> refusal;
};
inline constexpr std::string_view kUnsafeWriteDestination =
    "write destination is outside the managed scope or cannot be opened safely: ";
ScopeWriteTarget write_target_in_scope(const std::string& root, const std::string& rel_path);

}  // namespace velk::agent_docs
