#pragma once
// File operations that must survive a crash: create-new writes flushed to stable storage,
// directory flushes after a rename, and exclusive lock files held for a process's life.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.hpp"

namespace velk::platform {

// Creates `path` (it must not exist), writes all of `bytes`, flushes it to stable storage and
// closes it. Throws std::system_error; a partly written file is left for the caller to remove.
void write_new_file_synced(const std::filesystem::path& path, std::string_view bytes);
// Flushes a directory's entries (after a create, rename or unlink in it). Never throws.
void sync_directory(const std::filesystem::path& dir) noexcept;
// Flushes an open file to stable storage. Throws std::system_error.
void sync_file(const std::filesystem::path& path);

// A lock file opened so that no other holder can take it: create-new or open-existing, then an
// exclusive non-blocking flock. `nullopt` when another holder keeps it locked.
enum class LockOpen { create_new, open_existing };
std::optional<UniqueFd> open_exclusive_lock_file(const std::filesystem::path& path, LockOpen mode);
// The whole content of an open file, read from its start.
std::string read_whole_fd(int fd);
void write_all_fd(int fd, std::string_view bytes);
void sync_fd(int fd);

}  // namespace velk::platform
