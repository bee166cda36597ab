#pragma once
// The last lines of the daemon's own log file.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velk::host {

// The last `n` lines of `log_file` in file order ("(no log file found)" when it does not exist).
// A line that is not UTF-8 or a read error fails the whole read (velk::Error).
std::vector<std::string> read_log_tail(const std::filesystem::path& log_file, std::uint32_t n);
// The same for velkd.log in the data directory.
std::vector<std::string> read_daemon_log_tail(std::uint32_t n);

}  // namespace velk::host
