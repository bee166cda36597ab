/*
 * Picks the account a chat's agent runs under, trying the named user first and the owner of the
 * workspace's path second, and words the refusals.
 */
#include "daemon/chats/chat_agent_account.hpp"

#include <filesystem>

#include "daemon/chats/chat_session.hpp"
#include "platform/account_rights.hpp"
#include "util/error.hpp"

namespace velk::chats {

namespace fs = std::filesystem;

std::optional<std::string> chat_agent_user(const std::optional<std::string>& named, const std::string& workspace_dir) {
    if (auto user = resolve_chat_run_as_user(named)) return user;
    std::error_code ec;
    // Made absolute and rid of "." and ".." as text, without following links: "/srv/a/../b" is
    // looked up as "/srv/b".
    const auto dir = fs::absolute(workspace_dir, ec).lexically_normal();
    if (ec) return std::nullopt;
    auto owner = platform::account_in_control(dir);
    if (!owner) return std::nullopt;
    // A user id without an account is refused here, since returning none would start the agent
    // under the daemon's own account.
    if (owner->name.empty())
        throw Error("the chat's agent was not started in " + workspace_dir + ": it belongs to user id " +
                    std::to_string(owner->uid) + ", which is no account of this machine; " +
                    chat_agent_refusal().instead);
    return owner->name;
}

sessions::AgentRefusal chat_agent_refusal(std::string what) {
    return sessions::agent_refusal(std::move(what), "the chat");
}

}  // namespace velk::chats
