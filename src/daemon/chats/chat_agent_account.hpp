#pragma once
// Whom a chat's agent runs as, by the rule the daemon's other programs in a folder follow
// (terminals, tasks, teams and their git): the account named for it, else on a root daemon the
// account whose folder it is; and where an agent of root's own is not started.
#include <optional>
#include <string>

namespace velk::chats {

// The run-as user `named` (resolve_chat_run_as_user); with none, on a root daemon, the account
// in control of the workspace's path (platform::account_in_control: the owner of the first entry
// on the way that is not root's). None: the agent runs as the daemon's own account. Throws
// velk::Error for root, and for a workspace of a user id that is no account of this machine.
std::optional<std::string> chat_agent_user(const std::optional<std::string>& named, const std::string& workspace_dir);

// An agent runs what its workspace configures: the servers of `.mcp.json` (which the daemon
// hands it), its instructions, and the settings, hooks, skills and agents of its folders. On a
// root daemon whose agent would run as root, throws velk::Error naming what another account than
// root could change (platform::controlled_beside) among the workspace's folder and the way to it,
// those files, and those folders with what they hold; and what to do instead.
void refuse_others_workspace(const std::string& workspace_dir);

}  // namespace velk::chats
