#pragma once
// Where root's own agent may work: only in a folder root alone could change. An agent reads
// whatever its folder holds and runs what it configures (instructions, settings, hooks and skills
// at any depth, the servers of `.mcp.json`, and through git what each repository's configuration
// names), so an entry there another account could change lends root's rights to that account.
// The one judgement of every start of an agent as root, and of each turn the daemon hands one.
#include <cstddef>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace velk::sessions {

// The most entries, and git repositories, looked through in a folder for root's agent.
inline constexpr std::size_t kWorkspaceEntryLimit = 100000;
inline constexpr std::size_t kWorkspaceRepositoryLimit = 64;

// What a refusal says: what was not done ("the chat's agent was not started"), and what else
// may be done than make the folder root's alone ("name the account the chat is to run as (...)").
struct AgentRefusal {
    std::string what;
    std::string instead;
};

// "name the account <whose> is to run as (<settings>)".
AgentRefusal agent_refusal(std::string what, const std::string& whose,
                           const std::string& settings = "default_session_user, or the run-as user of its project");

// Root's agent was not started, or not given its turn, in a folder another account could change.
class ForeignWorkspace : public Error {
public:
    using Error::Error;
};

// Whether the work of an agent run as `run_as_user` is done with root's own rights: the daemon
// runs as root, and the account named (if any) is root. An account this machine does not know is
// no one's (its launch fails as such).
bool acts_as_root(const std::optional<std::string>& run_as_user);

// On a daemon running as root, throws ForeignWorkspace beginning with `refusal.what` and naming
// what another account than root could change (platform::control_of_tree: the way to the folder
// and every entry beneath it, and where its links lead; and what the configuration of each
// repository found there names, as root's git judges it), and what to do instead; as well for a
// folder holding more than kWorkspaceEntryLimit entries or kWorkspaceRepositoryLimit
// repositories, or one that cannot be read. Blocks while it walks the folder.
void refuse_others_workspace(const std::string& workspace_dir, const AgentRefusal& refusal);

}  // namespace velk::sessions
