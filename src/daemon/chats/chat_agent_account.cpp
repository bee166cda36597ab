#include "daemon/chats/chat_agent_account.hpp"

#include <unistd.h>

#include <filesystem>
#include <vector>

#include "daemon/chats/chat_session.hpp"
#include "platform/account_rights.hpp"
#include "platform/beneath_dir.hpp"
#include "util/error.hpp"

namespace velk::chats {

namespace fs = std::filesystem;

namespace {

// What the agent programs read from their working folder as configuration and instructions.
constexpr const char* kAgentFiles[] = {".mcp.json", "CLAUDE.md", "AGENTS.md"};
constexpr const char* kAgentFolders[] = {".velk", ".claude", ".codex", ".opencode"};

const char* const kNameTheAccount =
    "name the account the chat is to run as (default_session_user, or the run-as user of its project)";

// `dir` and what it holds directly, when it is a folder (no link followed).
void add_with_contents(const fs::path& dir, std::vector<fs::path>& out) {
    out.push_back(dir);
    try {
        auto held = platform::BeneathDir::open(dir.string(), false);
        for (const auto& name : platform::entry_names(held.fd())) out.push_back(dir / name);
    } catch (const platform::BeneathError&) {
        // Missing, a link or a file: judged as the entry it is.
    }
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

void refuse_others_workspace(const std::string& workspace_dir) {
    if (::geteuid() != 0) return;
    std::error_code ec;
    const auto dir = fs::absolute(workspace_dir, ec).lexically_normal();
    if (ec) return;
    std::vector<fs::path> entries{dir};
    for (const char* name : kAgentFiles) entries.push_back(dir / name);
    for (const char* name : kAgentFolders) add_with_contents(dir / name, entries);
    for (const auto& entry : entries)
        if (auto other = platform::controlled_beside(entry, 0))
            throw Error("the chat's agent was not started in " + workspace_dir + ": " + other->entry.string() +
                        " can be changed by " + other->who +
                        ", and root's agent runs what its workspace configures; make it root's alone (owned by "
                        "root, not writable by its group or others) or " +
                        kNameTheAccount);
}

}  // namespace velk::chats
