#pragma once
// Facts about the running executable and the tidying of its leftovers.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velk {

// The build time every node reports for this executable.
inline constexpr const char* kBuildDate = "2026-08-14T19:05:32Z";
std::string build_date_text();

// Where the data directory keeps the running executable's digest between runs.
inline constexpr const char* kExeDigestCacheName = "exe-digest";

// SHA-256 of the running executable as 64 lower-case hex digits, as `cache` holds it beside the
// identity of the file it was read from (device, inode, size, modification and change times):
// nothing when that is not the running executable's file as it is now, or unreadable.
std::optional<std::string> cached_exe_sha256(const std::filesystem::path& cache);
// The same read from the running executable (in blocks, never whole) and kept in `cache` when the
// file did not change while it was read; absent when the file is unreadable. Blocking.
std::optional<std::string> current_exe_sha256(const std::filesystem::path& cache);

// Deletes "<exe>.old" left by an earlier self-update, logging what happened.
void remove_stale_binary_backup(const std::filesystem::path& exe);

// Installed copies of velkd that the start-up makes byte-identical to the running one.
// Empty by default: no fixed install locations exist on Linux.
std::vector<std::filesystem::path>& stale_copy_candidates();
void sweep_stale_daemon_copies(const std::filesystem::path& running_exe,
                               const std::vector<std::filesystem::path>& candidates);

}  // namespace velk
