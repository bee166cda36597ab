#pragma once
// Starting a process detached from this one: its own session, no terminal, stdio on /dev/null.
#include <filesystem>
#include <string>
#include <vector>

namespace velk::platform {

// Starts `exe` with `args` (not counting argv[0]) and lets it go. Throws std::system_error.
void spawn_detached(const std::filesystem::path& exe, const std::vector<std::string>& args);

}  // namespace velk::platform
