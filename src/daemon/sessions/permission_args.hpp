#pragma once
// Command-line flags that tell each agent program how much it may do without asking.
#include <string>
#include <string_view>
#include <vector>

namespace velk::sessions {

// Declared in wire order: bypass, accept_edits, plan.
enum class PermissionMode { bypass, accept_edits, plan };

// The agent's command name as the team code passes it for each agent kind.
std::string_view agent_command_name_for_kind(std::string_view team_agent_kind);

// Flags for `agent` ("claude", "codex", "opencode", "openrouter"; exact, case-sensitive).
// Any other agent gets none.
std::vector<std::string> permission_args(PermissionMode mode, std::string_view agent);
std::vector<std::string> claude_permission_args(PermissionMode mode);

}  // namespace velk::sessions
