#pragma once
// Whom a chat's agent runs as, by the rule the daemon's other programs in a folder follow
// (terminals, tasks, teams and their git): the account named for it, else on a root daemon the
// account whose folder it is; and where an agent of root's own is not started.
#include <cstddef>
#include <optional>
#include <string>

namespace velk::chats {

// The run-as user `named` (resolve_chat_run_as_user); with none, on a root daemon, the account
// in control of the workspace's path (platform::account_in_control: the owner of the first entry
// on the way that is not root's). None: the agent runs as the daemon's own account. Throws
// velk::Error for root, and for a workspace of a user id that is no account of this machine.
std::optional<std::string> chat_agent_user(const std::optional<std::string>& named, const std::string& workspace_dir);

// The most entries, and git repositories, looked through in a workspace for root's agent.
inline constexpr std::size_t kWorkspaceEntryLimit = 100000;
inline constexpr std::size_t kWorkspaceRepositoryLimit = 64;

// An agent reads whatever its workspace holds, and runs what it configures: the servers of
// `.mcp.json` (which the daemon hands it), instructions, settings, hooks and skills at any depth,
// and through git the configuration and hooks of each repository there. On a root daemon whose
// agent would run as root, throws velk::Error, beginning with `what`, naming what another account
// than root could change (platform::control_of_tree: the way to the workspace and every entry
// beneath it, and where its links lead; and what the configuration of each repository found there
// names, as root's git judges it), and what to do instead; as well for a workspace holding more
// than kWorkspaceEntryLimit entries or kWorkspaceRepositoryLimit repositories, or a folder that
// cannot be read.
void refuse_others_workspace(const std::string& workspace_dir,
                             const std::string& what = "the chat's agent was not started");

}  // namespace velk::chats
