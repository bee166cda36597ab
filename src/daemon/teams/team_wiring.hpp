#pragma once
// How a member's agent is started and told about the velk-team tool server: the agent kinds
// that can coordinate, the probe of the velk tool and the arguments that register it, the
// program and arguments per agent kind, and the text that precedes a headless member's turn.
#include <optional>
#include <string>
#include <vector>

#include "daemon/config/daemon_config.hpp"
#include "wire/session.hpp"
#include "wire/team.hpp"

namespace velk::teams {

enum class McpFlavor { claude, codex, opencode, openrouter };

std::optional<McpFlavor> team_mcp_flavor(const wire::TeamAgent& agent);
// "claude", "codex", "opencode", "openrouter", "copilot", "llama", "custom".
std::string agent_program_name(wire::TeamAgentKind kind);
std::optional<wire::AgentProvider> agent_provider(wire::TeamAgentKind kind);
std::optional<std::string> agent_model(const wire::TeamAgent& agent);
// Sets the model of an agent kind that has one (every kind but custom).
void set_agent_model(wire::TeamAgent& agent, std::string model);

// Probes the velk tool (found beside the daemon or on PATH) and returns the extra arguments
// for the flavour; throws velk::Error with the reason. Blocks while the tool runs.
std::vector<std::string> team_mcp_wiring(McpFlavor flavor);
// The list of tools a Claude member may call without asking.
std::string claude_allowed_team_tools();

struct AgentLaunch {
    std::string program;
    std::vector<std::string> args;
};
// The program and base arguments of an agent; `team` picks the headless argument list.
AgentLaunch resolve_agent_launch(const AgentsSection& settings, const wire::TeamAgent& agent, bool team);

std::string team_turn_preamble(const std::string& prompt, bool is_leader,
                               const std::optional<std::string>& instructions);

std::string no_headless_backend_error(const std::string& role, wire::TeamAgentKind kind);
std::string run_as_user_missing_error(const std::string& role, const std::string& user);

}  // namespace velk::teams
