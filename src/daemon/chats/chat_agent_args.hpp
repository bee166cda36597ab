#pragma once
// The command line of a chat's agent program: model, permission mode, and the wiring of the
// chat-context tool server and of the node's MCP servers.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/user_access.hpp"
#include "wire/chat.hpp"
#include "wire/json/value.hpp"

namespace velk::chats {

inline constexpr const char* kChatContextServer = "velk-chat-context";

struct ServerCommand {
    std::string command;
    std::vector<std::string> args;
};

// The chat has attachments, or no title yet (its agent is to name it).
bool needs_chat_context_server(const wire::ChatInfo& chat);
ServerCommand chat_context_server_command(bool tls);
std::string opencode_config_content(const std::string& server_name, const ServerCommand& server);
// `agent_account`: the account the agent runs as when it is not the daemon's own; the
// workspace's `.mcp.json` is read with its rights.
std::vector<std::string> chat_agent_args(const wire::ChatInfo& chat, const std::optional<std::string>& agent_home,
                                         bool tls,
                                         const std::optional<platform::UserIdentity>& agent_account = std::nullopt);

struct NodeMcpServer {
    json::Value entry;
    wire::McpServerScope scope = wire::McpServerScope::User;
};
// The workspace's `.mcp.json` is read with the rights of `workspace_reader` when given.
std::map<std::string, NodeMcpServer> collect_node_mcp_servers(
    const std::string& agent_home, const std::optional<std::string>& workspace_dir,
    const std::optional<platform::UserIdentity>& workspace_reader = std::nullopt);
std::vector<wire::McpServerInfo> list_mcp_servers(const std::string& agent_home,
                                                  const std::optional<std::string>& working_dir);
std::string toml_quote(const std::string& text);

}  // namespace velk::chats
