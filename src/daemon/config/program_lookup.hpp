#pragma once
// Finding programs on the machine, and the node commands built on that lookup.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/config/daemon_config.hpp"

namespace velk {

// The first existing candidate, unchanged; else the first executable `program` on PATH.
std::optional<std::string> find_executable(std::string_view program, const std::vector<std::string>& candidates = {});
// Extension exe, com, cmd or bat (ASCII case ignored).
bool has_launchable_extension(std::string_view path);
// The shells found on this machine (bash, zsh, fish, sh, pwsh) and the Claude agent.
std::vector<NodeCommand> detect_shell_commands();
// "Claude agent" running `claude_bin` when it exists, else the `claude` found on PATH.
std::optional<NodeCommand> resolve_claude_bin(const std::string& claude_bin);
// Whether some entry runs a program whose stem is "claude" (ASCII case ignored).
bool has_claude_command(const std::vector<NodeCommand>& commands);
// False (with a warning) for an entry whose absolute program path no longer exists.
bool prune_stale_commands(const NodeCommand& command);

}  // namespace velk
