#pragma once
// Whom a chat's agent runs as, by the rule the daemon's other programs in a folder follow
// (terminals, tasks, teams and their git): the account named for it, else on a root daemon the
// account whose folder it is; and how a refusal of an agent of root's own is worded.
#include <optional>
#include <string>

#include "daemon/sessions/agent_workspace.hpp"

namespace velk::chats {

// The run-as user `named` (resolve_chat_run_as_user); with none, on a root daemon, the account
// in control of the workspace's path (platform::account_in_control: the owner of the first entry
// on the way that is not root's). None: the agent runs as the daemon's own account. Throws
// velk::Error for root, and for a workspace of a user id that is no account of this machine.
std::optional<std::string> chat_agent_user(const std::optional<std::string>& named, const std::string& workspace_dir);

// The words of a refusal of root's agent in a workspace another account could change
// (sessions::refuse_others_workspace), beginning with `what`.
sessions::AgentRefusal chat_agent_refusal(std::string what = "the chat's agent was not started");

}  // namespace velk::chats
