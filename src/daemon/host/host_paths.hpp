#pragma once
// The host's directories as clients browse them: the home directory for client paths, "~"
// expansion, the file browser's root, one-level listings and directory creation.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velk {
struct DaemonConfig;
}

namespace velk::host {

// The home for client paths: `default_working_dir`, the config's env HOME (or USERPROFILE),
// the daemon account's home (getpwuid, then $HOME), the current directory, else ".".
std::string resolve_user_path(const DaemonConfig& config);
// "~" and a leading "~/" or "~\" resolve against `home`; every other path is returned unchanged.
std::string expand_user_path(const std::string& path, const std::string& home);
// `default_working_dir`, else "/home" when it is a directory, else the home directory.
std::string users_root_dir(const DaemonConfig& config);

struct DirectoryListing {
    std::string path;
    std::optional<std::string> parent;
    std::vector<std::string> entries;  // subdirectories, byte order; links left out
};
// Lists `dir` (already resolved). Throws velk::Error("cannot open <dir>: <os error>").
DirectoryListing list_directory_entries(const std::string& dir);
// The parent of a path as listings report it: null at a root, "" for one relative component.
std::optional<std::string> parent_text(const std::string& path);

// Creates `path` and its missing parents, following no other account's link on the way
// (platform::BeneathDir::make_along_own_links); returns the canonical path (the request's text
// when it cannot be canonicalised). Throws velk::Error("failed to create directory: <reason>").
std::string create_directory_all(const std::string& path);

// An errno as the protocol writes OS errors: "<message> (os error N)".
std::string os_error_text(int err);

}  // namespace velk::host
