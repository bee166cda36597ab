#pragma once
// Where the notes vault lies, opening (and seeding) it, and mapping client paths into it.
// Client paths never leave the vault: "..", roots and links leading out are refused.
#include <filesystem>
#include <string>
#include <utility>
#include <variant>

#include "daemon/config/daemon_config.hpp"
#include "platform/account_rights.hpp"
#include "platform/beneath_dir.hpp"

namespace velk::notes {

namespace fs = std::filesystem;

// A vault result: the value, or the error text sent to the client.
template <typename T>
using Result = std::variant<T, std::string>;

template <typename T>
const std::string* error_of(const Result<T>& r) {
    return std::get_if<std::string>(&r);
}

// The vault directory for the settings; never fails.
fs::path notes_vault_dir(const NotesSection& section);
// What is done in the vault `dir` (reads, writes, sync, search) is done with the rights of the
// account in control of its path, when another than root is: a vault in that account's folder
// is its to replace, by a link to anywhere among others, at any moment.
template <typename F>
auto with_vault_rights(const fs::path& dir, F&& work) {
    return platform::with_rights_of(platform::account_in_control(dir), std::forward<F>(work));
}
// Creates, canonicalises and seeds the vault; the canonical root.
Result<fs::path> open_notes_vault(const fs::path& dir);
// The entry's path relative to the root, "/"-separated (the whole path when outside the root).
std::string vault_relative_path(const fs::path& root, const fs::path& path);
// The canonical path of an existing entry inside the vault.
Result<fs::path> resolve_existing_note(const fs::path& root, const std::string& client_path);
// (canonical parent, target) for an entry about to be created or replaced.
Result<std::pair<fs::path, fs::path>> ensure_parent_dir(const fs::path& root, const std::string& client_path);
// The folder holding `target` (a location resolved below the root) pinned (platform::pin_below):
// nothing lands or goes outside the vault through a link swapped in since the path was resolved.
Result<platform::PinnedEntry> pin_in_vault(const fs::path& root, const fs::path& target);
// Whether `path` is `root` or lies below it, compared component by component.
bool path_within(const fs::path& root, const fs::path& path);

// The seeded instruction files.
extern const char* const kAgentsMd;
extern const char* const kClaudeMd;

}  // namespace velk::notes
