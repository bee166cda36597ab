/*
 * Fills the spawn request for a chat's agent from the chat, the agents' settings and the way to
 * reach the daemon. Arguments come from chat_agent_args; the environment carries the chat's id and
 * the daemon's endpoint. Nothing is started here: the caller gets the request together with the
 * tags.
 */
#include "daemon/chats/chat_agent_launch.hpp"

#include "daemon/chats/chat_agent_args.hpp"
#include "daemon/chats/chat_needs.hpp"
#include "daemon/core/cluster_link.hpp"
#include "platform/account_rights.hpp"
#include "util/utf8.hpp"

namespace velk::chats {

namespace {

std::string agent_bin(const AgentsSection& agents, wire::AgentProvider provider) {
    switch (provider) {
        case wire::AgentProvider::Claude: return agents.claude.bin;
        case wire::AgentProvider::Codex: return agents.codex.bin;
        case wire::AgentProvider::OpenCode: return agents.opencode.bin;
        // Providers without a configured program give an empty text, which leaves `req.command`
        // unset in chat_agent_launch.
        default: return {};
    }
}

// The chat's id tag is present for every kind; Notes and Design chats get a second one.
std::vector<std::string> chat_tags(const wire::ChatInfo& chat) {
    std::vector<std::string> tags{"chat:" + chat.id.to_string()};
    if (chat.workspace_kind == wire::ChatWorkspaceKind::Notes) tags.push_back("notes-chat");
    if (chat.workspace_kind == wire::ChatWorkspaceKind::Design) tags.push_back("design-chat");
    return tags;
}

}  // namespace

ChatAgentLaunch chat_agent_launch(const wire::ChatInfo& chat, const AgentsSection& agents, const AgentReach& reach,
                                  const std::optional<std::string>& agent_home, std::optional<std::string> run_as,
                                  std::optional<std::string> resume) {
    ChatAgentLaunch launch;
    launch.tags = chat_tags(chat);
    auto& req = launch.request;
    req.mode = wire::SessionMode::Sdk;
    req.provider = chat.provider;
    auto bin = agent_bin(agents, chat.provider);
    if (!bin.empty()) req.command = bin;
    if (!trim_unicode_space(chat.title).empty()) req.name = chat.title;
    // Needs `run_as` before it is moved into the request further down; moving it earlier would
    // read the workspace's servers for the wrong account.
    auto args = chat_agent_args(chat, agent_home, reach.tls_enabled, platform::account_to_act_as(run_as));
    if (!args.empty()) req.arguments = std::move(args);

    decltype(req.extra_env)::value_type env;
    env["VELK_CHAT_ID"] = chat.id.to_string();
    env["VELK_DAEMON_SOCKET"] = reach.daemon_endpoint;
    if (reach.tls_enabled) env["VELK_TLS"] = "1";
    // Uses the same condition and TLS setting as chat_agent_args, so OpenCode gets the context
    // server exactly when Claude and Codex would be considered for it.
    if (chat.provider == wire::AgentProvider::OpenCode && needs_chat_context_server(chat))
        env["OPENCODE_CONFIG_CONTENT"] =
            opencode_config_content(kChatContextServer, chat_context_server_command(reach.tls_enabled));
    req.extra_env = std::move(env);

    req.working_dir = chat.workspace_dir;
    req.run_as_user = std::move(run_as);
    req.resume_id = std::move(resume);
    req.chat_id = chat.id;
    req.hidden = true;
    return launch;
}

}  // namespace velk::chats
