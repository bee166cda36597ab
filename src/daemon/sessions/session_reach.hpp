#pragma once
// The few things other domains ask of this node's sessions one call at a time, without the
// session manager's header: each does nothing (or answers nothing) on a daemon that runs none.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace velk {
struct DaemonContext;
struct NodeCommand;
}  // namespace velk

namespace velk::sessions {

// The sessions that run here.
std::size_t live_session_count(const DaemonContext& daemon);
// The OpenRouter key the agent sessions started here are given.
std::optional<std::string> openrouter_key(const DaemonContext& daemon);
void set_openrouter_key(const DaemonContext& daemon, std::optional<std::string> key);
// The node's commands and default shell, as new sessions see them.
void set_node_commands(const DaemonContext& daemon, std::vector<NodeCommand> commands);
void set_default_pty_shell(const DaemonContext& daemon, std::optional<std::string> shell);

}  // namespace velk::sessions
