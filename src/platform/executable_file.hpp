#pragma once
// Asking an executable file about itself: whether it is an ELF executable for this machine, and
// what it prints to standard output for a few arguments.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velk::platform {

// An ELF file of this machine's class, byte order and architecture that the kernel can execute
// (an executable or a position-independent executable). False for anything else or unreadable.
bool is_native_executable(const std::filesystem::path& path);

// Runs `exe` (never looked up on PATH) with `args` and returns what it wrote to standard output
// (at most 64 KiB). Absent when it cannot start or outlives `limit`. The exit status is not looked at.
std::optional<std::string> program_output(const std::filesystem::path& exe, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit);

}  // namespace velk::platform
