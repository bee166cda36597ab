#pragma once
// Putting a new daemon executable in place of the running one: staged beside it, checked, then
// renamed over it with the previous one kept as "<exe>.old".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velk::update {

// "<exe>.new".
std::filesystem::path staged_exe_path(const std::filesystem::path& exe);

// Writes `bytes` to a fresh file beside `staged` (mkstemp, fsync, mode 0755) and renames it to
// `staged`. Throws "write <staged> failed" over the cause.
void write_staged_executable(const std::filesystem::path& staged, std::string_view bytes);

// Refuses a staged file that is not an ELF executable for this machine or does not report
// `expected_version` for --version.
void check_staged_executable(const std::filesystem::path& staged, const std::string& expected_version);

// Keeps the running file as "<exe>.old" and renames `staged` over `exe`. Throws when the swap
// fails; `exe` is then as it was.
void replace_executable(const std::filesystem::path& exe, const std::filesystem::path& staged);

// Where daemon executables for other nodes are kept, per platform ("linux-x64", "linux-arm64",
// "windows-x64"): $VELKD_DAEMONS_DIR, else "daemons" beside the executable.
std::optional<std::filesystem::path> daemon_binary_dir(const std::string& platform);

// Writes the new executable over the other installed copies of velkd (the per-user and the
// system-wide install), each on its own; failures are logged.
void sweep_stale_daemon_binaries(std::string_view bytes, const std::filesystem::path& installed_exe);

}  // namespace velk::update
