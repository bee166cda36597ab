#pragma once
// File operations that must survive a crash: create-new writes flushed to stable storage,
// directory flushes after a rename, and exclusive lock files held for a process's life.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Runs `program` (looked up on PATH) with `args`; standard input empty. Returns the exit status
// (-1 when it was killed) and its output; throws std::system_error when it cannot start or
// outlives `limit` (it is killed then).
struct ToolOutput {
    int status = -1;
    std::string out;
    std::string err;
};
ToolOutput run_tool_capture(const std::string& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace velk::platform
