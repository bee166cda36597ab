#pragma once
// Directories that may hold secrets (config, data, logs) are created readable by their owner only.
#include <filesystem>
#include <system_error>

namespace velk {

// Like std::filesystem::create_directories, but every directory it creates gets mode 0700;
// existing ones are left as they are. Returns whether it created any.
bool create_private_directories(const std::filesystem::path& dir, std::error_code& ec);

}  // namespace velk
