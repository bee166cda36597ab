#pragma once
// Keeping a `velk` command-line tool of the daemon's own version on this host: installed beside
// the daemon from the staged copy at start-up, else refreshed from the update channel.
#include "util/awaitable.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace velk::update {

// "velk" on PATH, else the one beside the daemon executable.
std::optional<std::filesystem::path> find_cli_executable();
// The last word the tool prints for --version.
std::optional<std::string> cli_version_of(const std::filesystem::path& exe);
std::optional<std::string> probe_cli_version();

// Blocking. Nothing to do is success; throws only when the install itself fails.
void install_staged_cli();

boost::asio::awaitable<void> refresh_cli_from_update_channel(std::optional<std::string> manifest_url,
                                                             std::optional<std::string> token);
// The same for a tool that reported `installed` just now (none: it is missing), not asked again.
boost::asio::awaitable<void> refresh_cli_from_update_channel(std::optional<std::string> manifest_url,
                                                             std::optional<std::string> token,
                                                             std::optional<std::string> installed);

}  // namespace velk::update
