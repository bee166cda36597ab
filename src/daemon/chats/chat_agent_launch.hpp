#pragma once
// What a chat's agent session is started with: the program, its arguments and environment, the
// session's name, and the tags it is given once it runs.
#include <optional>
#include <string>
#include <vector>

#include "daemon/config/daemon_config.hpp"
#include "daemon/sessions/session_spawner.hpp"
#include "wire/chat.hpp"

namespace velk {
struct AgentReach;
}

namespace velk::chats {

struct ChatAgentLaunch {
    sessions::SpawnRequest request;
    std::vector<std::string> tags;
};

// `resume` is the provider conversation the agent takes up again, if any. Reads the workspace's
// MCP servers (with the rights of `run_as`, when that is another account): run it where it may block.
ChatAgentLaunch chat_agent_launch(const wire::ChatInfo& chat, const AgentsSection& agents, const AgentReach& reach,
                                  const std::optional<std::string>& agent_home, std::optional<std::string> run_as,
                                  std::optional<std::string> resume);

}  // namespace velk::chats
