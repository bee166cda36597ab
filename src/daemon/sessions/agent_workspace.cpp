/*
 * Tells whether an agent's work would carry root's rights and, on a daemon running as root, throws
 * for a workspace another account could change. The check first walks the tree, gathering the
 * nested repositories it meets, and then looks at the git configuration of each one gathered. The
 * first finding ends it with an exception worded from the caller's `AgentRefusal`. On a daemon
 * that is not root, both questions are settled at once by the effective user id.
 */
#include "daemon/sessions/agent_workspace.hpp"

#include <unistd.h>

#include <filesystem>
#include <vector>

#include "daemon/projects/git/git_account.hpp"
#include "platform/account_rights.hpp"
#include "platform/tree_control.hpp"

namespace velk::sessions {

namespace fs = std::filesystem;

namespace {

// `why` leads to what to do instead.
[[noreturn]] void refuse(const AgentRefusal& refusal, const std::string& workspace_dir, const std::string& why) {
    throw ForeignWorkspace(refusal.what + " in " + workspace_dir + ": " + why + refusal.instead);
}

[[noreturn]] void refuse_change(const AgentRefusal& refusal, const std::string& workspace_dir, const fs::path& entry,
                                const std::string& who) {
    refuse(refusal, workspace_dir,
           entry.string() + " can be changed by " + who +
               ", and root's agent runs what its workspace configures; make it root's alone (owned by root, not "
               "writable by its group or others) or ");
}

}  // namespace

AgentRefusal agent_refusal(std::string what, const std::string& whose, const std::string& settings) {
    return AgentRefusal{std::move(what), "name the account " + whose + " is to run as (" + settings + ")"};
}

bool acts_as_root(const std::optional<std::string>& run_as_user) {
    if (::geteuid() != 0) return false;
    try {
        // No account returned means there is none to switch to, so the work stays with root.
        return !platform::account_to_act_as(run_as_user);
    } catch (const Error&) {
        return false;
    }
}

void refuse_others_workspace(const std::string& workspace_dir, const AgentRefusal& refusal) {
    if (::geteuid() != 0) return;
    std::error_code ec;
    const auto dir = fs::absolute(workspace_dir, ec).lexically_normal();
    if (ec) return;
    // Git in the workspace runs what the configuration of each repository there names.
    std::vector<fs::path> repositories{dir};
    platform::TreeWalk walk;
    walk.limit = kWorkspaceEntryLimit;
    walk.seen = [&](const fs::path& entry, const struct stat&) {
        // The workspace itself is already first in the list, so its own `.git` is passed over;
        // adding it would check it twice and upset the count below. The entry's type is not looked
        // at: a `.git` file marks a repository as a folder does.
        if (entry.filename() == ".git" && entry.parent_path() != dir) repositories.push_back(entry.parent_path());
    };
    const auto control = platform::control_of_tree(dir, 0, walk);
    switch (control.kind) {
        case platform::TreeControl::Kind::none: break;
        // No `break` is needed here or below, because the refusing helpers do not return.
        case platform::TreeControl::Kind::other: refuse_change(refusal, workspace_dir, control.entry, control.who);
        case platform::TreeControl::Kind::too_many:
            refuse(refusal, workspace_dir,
                   "it holds more than " + std::to_string(kWorkspaceEntryLimit) +
                       " files and folders, more than are looked through to know that no other account could "
                       "change what root's agent reads there; ");
        case platform::TreeControl::Kind::unreadable:
            refuse(refusal, workspace_dir,
                   control.entry.string() + " could not be read (" + control.who +
                       "), so what root's agent would find there is not known; ");
    }
    // The extra one stands for the workspace itself, which is listed whether or not it is a
    // repository: 64 nested ones make 65 entries and pass, 65 make 66 and are refused.
    if (repositories.size() > kWorkspaceRepositoryLimit + 1)
        refuse(refusal, workspace_dir,
               "it holds more than " + std::to_string(kWorkspaceRepositoryLimit) +
                   " git repositories, more than are looked through for what their configuration names; ");
    for (const auto& repository : repositories)
        if (auto other = projects::git::others_git_configuration(repository.string()))
            refuse_change(refusal, workspace_dir, other->entry, other->who);
}

}  // namespace velk::sessions
