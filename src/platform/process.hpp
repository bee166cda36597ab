#pragma once
// Process probes and control through /proc and signals. Every check is by exact pid; nothing
// matches process names or substrings.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"

namespace velk::platform {

// Alive: signalable (or present but owned by someone else) and not a zombie.
bool process_is_running(std::uint32_t pid);

struct ProcStat {
    std::uint32_t pid = 0;
    char state = '?';
    std::uint32_t ppid = 0;
    std::uint32_t pgrp = 0;
    std::uint32_t session = 0;
    std::uint32_t tty_nr = 0;
    std::uint64_t start_time = 0;  // clock ticks after boot
};

// /proc/<pid>/stat, or absent when the process does not exist.
std::optional<ProcStat> read_proc_stat(std::uint32_t pid);
// Parses one /proc/<pid>/stat line (the command name may hold blanks and parentheses).
std::optional<ProcStat> parse_proc_stat(const std::string& line);

// When the process started, for telling a recycled pid from the process seen earlier.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// Now, in the units of a start time: any process started after this call has a start time of at
// least this (without reading /proc, which waits while a new program is still being loaded).
std::uint64_t start_time_now();

// A process seen at one moment: the pid is only acted on while the start time still matches.
struct ProcessIdentity {
    std::uint32_t pid = 0;
    std::uint64_t start_time = 0;
};
std::optional<ProcessIdentity> process_identity(std::uint32_t pid);
bool process_identity_matches(const ProcessIdentity& identity);

// Every process whose chain of parent links leads to `pid` (not `pid` itself).
std::vector<std::uint32_t> process_descendants(std::uint32_t pid);
// This process's ancestors, parent first.
std::vector<std::uint32_t> own_ancestors();

// Pids a session must never adopt or kill: 0, 1, this process and its ancestors.
bool is_daemon_or_ancestor(std::uint32_t pid);

// Kills `pid`, its process group when it leads one, and every descendant. Descendants are
// stopped first so none can fork away while the tree is collected. Never touches pid 0, pid 1,
// this process or its own process group. Blocks briefly; never fails.
void kill_process_tree(std::uint32_t pid);

// Kills every process of session `sid` that started at or after `not_before` (clock ticks after
// boot): what remains of a terminal session whose leader has already been reaped.
void kill_session_members(std::uint32_t sid, std::uint64_t not_before);

// Puts `pid` and its descendants back to normal scheduling priority (nice 0); silent on failure.
void reset_priority(std::uint32_t pid);

std::uint32_t current_pid();
std::optional<std::filesystem::path> current_exe_path();
// The running executable's own file, open for reading (also once another took its name); empty
// when it cannot be opened.
UniqueFd open_current_exe();
// File name of the process's executable ("velkd"), when it can be read.
std::optional<std::string> process_exe_name(std::uint32_t pid);
// Ends the process at once (SIGKILL); false when that was not possible.
bool terminate_process(std::uint32_t pid);
// The process holding an exclusive flock on the file identified by device and inode.
std::optional<std::uint32_t> flock_holder(dev_t device, ino_t inode);

}  // namespace velk::platform
