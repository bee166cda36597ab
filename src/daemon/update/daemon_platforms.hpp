#pragma once
// The daemon executables this node holds for other platforms, which peers fetch to update.
#include <filesystem>
#include <string>
#include <vector>

namespace velk::update {

// Where daemon executables for other platforms are staged: VELKD_DAEMONS_DIR, else "daemons"
// beside the running executable, else a relative "daemons".
std::filesystem::path daemons_dir();

// The platforms this node can hand a daemon executable out for, in the fixed order
// "windows-x64", "linux-x64", "linux-arm64"; this build's own platform always included.
std::vector<std::string> available_daemon_platforms();
std::vector<std::string> available_daemon_platforms(const std::filesystem::path& dir, const std::string& own_platform);

}  // namespace velk::update
