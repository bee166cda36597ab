#include "daemon/chats/chat_agent_account.hpp"

#include <unistd.h>

#include <filesystem>
#include <vector>

#include "daemon/chats/chat_session.hpp"
#include "daemon/projects/git/git_account.hpp"
#include "platform/account_rights.hpp"
#include "platform/tree_control.hpp"
#include "util/error.hpp"

namespace velk::chats {

namespace fs = std::filesystem;

namespace {

const char* const kNameTheAccount =
    "name the account the chat is to run as (default_session_user, or the run-as user of its project)";

std::string refusal(const std::string& what, const std::string& workspace_dir, const std::string& why) {
    return what + " in " + workspace_dir + ": " + why;
}

[[noreturn]] void refuse_change(const std::string& what, const std::string& workspace_dir, const fs::path& entry,
                                const std::string& who) {
    throw Error(refusal(what, workspace_dir,
                        entry.string() + " can be changed by " + who +
                            ", and root's agent runs what its workspace configures; make it root's alone (owned by "
                            "root, not writable by its group or others) or " +
                            kNameTheAccount));
}

}  // namespace

std::optional<std::string> chat_agent_user(const std::optional<std::string>& named, const std::string& workspace_dir) {
    if (auto user = resolve_chat_run_as_user(named)) return user;
    std::error_code ec;
    const auto dir = fs::absolute(workspace_dir, ec).lexically_normal();
    if (ec) return std::nullopt;
    auto owner = platform::account_in_control(dir);
    if (!owner) return std::nullopt;
    if (owner->name.empty())
        throw Error("the chat's agent was not started in " + workspace_dir + ": it belongs to user id " +
                    std::to_string(owner->uid) + ", which is no account of this machine; " + kNameTheAccount);
    return owner->name;
}

void refuse_others_workspace(const std::string& workspace_dir, const std::string& what) {
    if (::geteuid() != 0) return;
    std::error_code ec;
    const auto dir = fs::absolute(workspace_dir, ec).lexically_normal();
    if (ec) return;
    // Git in the workspace runs what the configuration of each repository there names.
    std::vector<fs::path> repositories{dir};
    platform::TreeWalk walk;
    walk.limit = kWorkspaceEntryLimit;
    walk.seen = [&](const fs::path& entry, const struct stat&) {
        if (entry.filename() == ".git" && entry.parent_path() != dir) repositories.push_back(entry.parent_path());
    };
    const auto control = platform::control_of_tree(dir, 0, walk);
    switch (control.kind) {
        case platform::TreeControl::Kind::none: break;
        case platform::TreeControl::Kind::other: refuse_change(what, workspace_dir, control.entry, control.who);
        case platform::TreeControl::Kind::too_many:
            throw Error(refusal(what, workspace_dir,
                                "it holds more than " + std::to_string(kWorkspaceEntryLimit) +
                                    " files and folders, more than are looked through to know that no other account "
                                    "could change what root's agent reads there; " +
                                    kNameTheAccount));
        case platform::TreeControl::Kind::unreadable:
            throw Error(refusal(what, workspace_dir,
                                control.entry.string() + " could not be read (" + control.who +
                                    "), so what root's agent would find there is not known; " + kNameTheAccount));
    }
    if (repositories.size() > kWorkspaceRepositoryLimit + 1)
        throw Error(refusal(what, workspace_dir,
                            "it holds more than " + std::to_string(kWorkspaceRepositoryLimit) +
                                " git repositories, more than are looked through for what their configuration "
                                "names; " +
                                kNameTheAccount));
    for (const auto& repository : repositories)
        if (auto other = projects::git::others_git_configuration(repository.string()))
            refuse_change(what, workspace_dir, other->entry, other->who);
}

}  // namespace velk::chats
