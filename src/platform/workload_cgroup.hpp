#pragma once
// Session programs share one low CPU weight per workload where the daemon was handed a cgroup
// v2 subtree of its own (a delegated, writable cgroup with the cpu controller available to its
// children). Anywhere else this does nothing and the programs simply run at normal priority.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velk::platform {

// The workload id reduced to a cgroup name part: first 64 characters, ASCII letters lowered,
// digits, '_' and '-' kept, anything else '-', runs of '-' collapsed, '-' trimmed; "shared"
// when nothing is left.
std::string workload_name_part(std::string_view workload_id);

// The daemon's own cgroup v2 directory when children can be given CPU weights there.
std::optional<std::filesystem::path> delegated_cgroup();

// Moves `pid` into "<delegated>/velk-workload-<name part>" (created with a low cpu.weight).
// False, silently, when there is no delegated cgroup or a step fails.
bool place_in_workload_cgroup(std::uint32_t pid, std::string_view workload_id);

}  // namespace velk::platform
