#pragma once
// What the daemon needs to know about processes: ids, liveness, executable names, termination.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velk::platform {

std::uint32_t current_pid();
std::optional<std::filesystem::path> current_exe_path();
// Running and not a zombie.
bool process_is_running(std::uint32_t pid);
// File name of the process's executable ("velkd"), when it can be read.
std::optional<std::string> process_exe_name(std::uint32_t pid);
// Ends the process at once (SIGKILL); false when that was not possible.
bool terminate_process(std::uint32_t pid);
// The process holding an exclusive flock on the file identified by device and inode.
std::optional<std::uint32_t> flock_holder(dev_t device, ino_t inode);

}  // namespace velk::platform
