/*
 * Turns a chat's settings into the flags its agent program understands, one switch case for each
 * provider. The chat-context tool server is added only when needs_chat_context_server says so, and
 * each provider gets it in its own form: JSON for Claude, TOML overrides for Codex, an environment
 * value for OpenCode. For Claude the servers the chat enabled are looked up by name among those
 * collect_node_mcp_servers finds in the agent's home and the workspace. list_mcp_servers shows the
 * same collection as plain descriptions.
 */
#include "daemon/chats/chat_agent_args.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "daemon/core/log.hpp"
#include "daemon/core/log_targets.hpp"
#include "platform/account_rights.hpp"
#include "platform/runas_helper.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"
#include "wire/json/reader.hpp"
#include "wire/json/writer.hpp"
#include "wire/json_text.hpp"

namespace velk::chats {

namespace fs = std::filesystem;

namespace {

// Claude names such tools mcp__, the server's name, __ and the tool's name, so the middle part
// must stay equal to kChatContextServer or the permissions would match no tool.
constexpr const char* kAllowedContextTools =
    "mcp__velk-chat-context__velk_set_chat_title,mcp__velk-chat-context__velk_list_context,"
    "mcp__velk-chat-context__velk_read_context_file";

// A file that is missing, cannot be opened or does not parse gives a default value instead of an
// error; callers therefore check for an object before looking inside.
json::Value read_json_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    try {
        return json::parse(ss.str());
    } catch (const std::exception&) {
        return {};
    }
}

// Overwrites entries of the same name, so the order of the calls decides which scope wins. A null
// or non-object `servers` adds nothing.
void take_servers(const json::Value* servers, wire::McpServerScope scope, std::map<std::string, NodeMcpServer>& out) {
    if (!servers || servers->kind() != json::Kind::Object) return;
    for (const auto& m : servers->as_object()) out[m.key] = NodeMcpServer{m.value, scope};
}

std::string compact(const json::Value& v) {
    std::string out;
    json::write_value(out, wire::codec::value_tree(v));
    return out;
}

json::Value command_value(const ServerCommand& server) {
    json::Value::Array args;
    for (const auto& a : server.args) args.push_back(json::Value::string(a));
    return json::Value::object(
        {{"args", json::Value::array(std::move(args))}, {"command", json::Value::string(server.command)}});
}

// Looks up the enabled names among the node's servers and appends `extra` after them; that order
// matters because the last of two equal keys is kept. An enabled name the node does not define is
// logged and left out, not an error. Each normal return holds a value, which the caller relies on
// when it dereferences the result.
std::optional<std::string> build_mcp_config(const std::string& home, const std::string& workspace,
                                            const std::vector<std::string>& enabled,
                                            const std::vector<std::pair<std::string, json::Value>>& extra,
                                            const std::optional<platform::UserIdentity>& workspace_reader) {
    auto node = collect_node_mcp_servers(home, workspace, workspace_reader);
    json::Value::Object servers;
    for (const auto& name : enabled) {
        auto it = node.find(name);
        if (it == node.end()) {
            log::warn(log_target::chats, "chat enabled an MCP server this node does not define", {{"server", name}});
            continue;
        }
        servers.push_back({name, it->second.entry});
    }
    for (const auto& [name, value] : extra) servers.push_back({name, value});
    // value_tree keeps the last of repeated keys: extra entries replace node servers.
    return compact(json::Value::object({{"mcpServers", json::Value::object(std::move(servers))}}));
}

}  // namespace

// A title of nothing but white space counts as no title.
bool needs_chat_context_server(const wire::ChatInfo& chat) {
    return !chat.attachments.empty() || trim_unicode_space(chat.title).empty();
}

// The TLS flag belongs to the program itself, so it goes before the subcommand: "--tls chat mcp"
// with TLS, "chat mcp" without.
ServerCommand chat_context_server_command(bool tls) {
    ServerCommand s;
    s.command = platform::find_cli_on_path();
    if (tls) s.args.push_back("--tls");
    s.args.push_back("chat");
    s.args.push_back("mcp");
    return s;
}

// OpenCode takes the program and its arguments as one array, unlike command_value, which keeps
// them apart: the program comes first, followed by "chat" and "mcp".
std::string opencode_config_content(const std::string& server_name, const ServerCommand& server) {
    json::Value::Array command{json::Value::string(server.command)};
    for (const auto& a : server.args) command.push_back(json::Value::string(a));
    auto entry = json::Value::object({{"command", json::Value::array(std::move(command))},
                                      {"enabled", json::Value::boolean(true)},
                                      {"type", json::Value::string("local")}});
    return compact(json::Value::object({{"mcp", json::Value::object({{server_name, std::move(entry)}})}}));
}

// Writes a TOML basic string, in which a backslash starts an escape and a quote ends the text, so
// both are escaped: C:\a becomes "C:\\a".
std::string toml_quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else
            out += c;
    }
    return out + "\"";
}

std::vector<std::string> chat_agent_args(const wire::ChatInfo& chat, const std::optional<std::string>& agent_home,
                                         bool tls, const std::optional<platform::UserIdentity>& agent_account) {
    std::vector<std::string> args;
    std::optional<ServerCommand> server;
    if (needs_chat_context_server(chat)) server = chat_context_server_command(tls);
    // True for every kind but Dedicated. It mostly supplies a default where the chat sets no
    // permission mode; for Codex it alone decides whether the sandbox flags are passed.
    const bool shared_kind = chat.workspace_kind != wire::ChatWorkspaceKind::Dedicated;
    std::optional<std::string> model = chat.model;
    // OpenRouter is never left without a model; for the other providers an unset model means no
    // flag at all.
    if (!model && chat.provider == wire::AgentProvider::OpenRouter) model = "openrouter/auto";
    if (model) {
        args.push_back("--model");
        args.push_back(*model);
    }
    switch (chat.provider) {
        case wire::AgentProvider::Claude: {
            args.push_back("--permission-prompt-tool");
            args.push_back("stdio");
            std::optional<std::string> mode = chat.permission_mode;
            if (!mode && shared_kind) mode = "acceptEdits";
            if (mode) {
                args.push_back("--permission-mode");
                args.push_back(*mode);
            }
            std::vector<std::string> allowed;
            if (chat.workspace_kind == wire::ChatWorkspaceKind::Notes) allowed.push_back("WebFetch,WebSearch");
            if (server) allowed.push_back(kAllowedContextTools);
            if (!allowed.empty()) {
                std::string joined;
                // The flag takes one comma-separated value: a Notes chat with the context server
                // gets the two web tools first, then the context tools, with no leading comma.
                for (const auto& a : allowed) joined += (joined.empty() ? "" : ",") + a;
                args.push_back("--allowedTools");
                args.push_back(joined);
            }
            std::vector<std::pair<std::string, json::Value>> extra;
            if (server) extra.emplace_back(kChatContextServer, command_value(*server));
            // With no server to add and no choice made by the chat there is nothing to configure,
            // so the agent keeps the MCP setup it finds itself.
            if (!server && !chat.mcp_servers) break;
            // Leaving the switch here keeps the permission flags already added, but drops the
            // context server along with the node's servers.
            if (!agent_home) {
                log::warn(log_target::chats, "no agent home to resolve MCP servers",
                          {{"chat_id", chat.id.to_string()}});
                break;
            }
            // The configuration is built before its flag is pushed, so a failure in building it
            // cannot leave "--mcp-config" without a value.
            try {
                auto config =
                    build_mcp_config(*agent_home, chat.workspace_dir,
                                     chat.mcp_servers.value_or(std::vector<std::string>{}), extra, agent_account);
                args.push_back("--mcp-config");
                args.push_back(*config);
                // Strict makes Claude use the servers of this configuration alone. It depends on
                // the list being set, not on its length: an empty list on an untitled chat leaves
                // just the context server, while an unset list adds that server to the agent's
                // own.
                if (chat.mcp_servers) args.push_back("--strict-mcp-config");
            } catch (const std::exception& e) {
                log::warn(log_target::chats, "keeping node MCP configuration",
                          {{"chat_id", chat.id.to_string()}, {"error", e.what()}});
            }
            break;
        }
        case wire::AgentProvider::Codex:
            if (shared_kind) {
                // Codex reads the value after "--config" as TOML, so the quotes around never are
                // part of the argument.
                for (const char* a : {"--sandbox", "workspace-write", "--config", "approval_policy=\"never\""})
                    args.push_back(a);
            }
            if (server) {
                args.push_back("-c");
                args.push_back("mcp_servers.velk_chat_context.command=" + toml_quote(server->command));
                std::string list;
                // Gives a TOML array such as ["--tls","chat","mcp"], each element quoted
                // separately.
                for (const auto& a : server->args) list += (list.empty() ? "" : ",") + toml_quote(a);
                args.push_back("-c");
                args.push_back("mcp_servers.velk_chat_context.args=[" + list + "]");
            }
            break;
        // The context server does not appear in these arguments: chat_agent_launch passes it in
        // OPENCODE_CONFIG_CONTENT.
        case wire::AgentProvider::OpenCode:
            if (chat.permission_mode == "plan") {
                for (const char* a : {"--agent", "plan", "--auto"}) args.push_back(a);
            } else if (chat.permission_mode || shared_kind) {
                args.push_back("--auto");
            }
            break;
        case wire::AgentProvider::OpenRouter: {
            // Plan and acceptEdits have counterparts of their own, and any other mode the chat
            // sets becomes "auto". Without a mode the workspace kind decides.
            std::string mode;
            if (!chat.permission_mode)
                mode = shared_kind ? "accept_edits" : "auto";
            else if (*chat.permission_mode == "plan")
                mode = "plan";
            else if (*chat.permission_mode == "acceptEdits")
                mode = "accept_edits";
            else
                mode = "auto";
            args.push_back("--velk-permission");
            args.push_back(mode);
            break;
        }
    }
    return args;
}

// Reads three places in rising precedence: the user's servers, those the user's file keeps for
// this project, then the workspace's own file. A name found in all three ends up with the
// workspace's entry and scope. Without a workspace only the first is read.
std::map<std::string, NodeMcpServer> collect_node_mcp_servers(
    const std::string& agent_home, const std::optional<std::string>& workspace_dir,
    const std::optional<platform::UserIdentity>& workspace_reader) {
    std::map<std::string, NodeMcpServer> out;
    auto user = read_json_file(fs::path(agent_home) / ".claude.json");
    if (user.kind() == json::Kind::Object) {
        take_servers(user.find("mcpServers"), wire::McpServerScope::User, out);
        if (workspace_dir) {
            // Projects are keyed by path and matched as exact text, so a differently spelled path
            // to the same folder finds nothing.
            const auto* projects = user.find("projects");
            if (projects && projects->kind() == json::Kind::Object)
                if (const auto* p = projects->find(*workspace_dir))
                    take_servers(p->find("mcpServers"), wire::McpServerScope::Project, out);
        }
    }
    if (workspace_dir) {
        // The workspace is the agent's account's to write: what its links lead to is read only
        // where that account may read.
        auto ws = platform::with_rights_of(workspace_reader,
                                           [&] { return read_json_file(fs::path(*workspace_dir) / ".mcp.json"); });
        if (ws.kind() == json::Kind::Object) take_servers(ws.find("mcpServers"), wire::McpServerScope::Workspace, out);
    }
    return out;
}

std::vector<wire::McpServerInfo> list_mcp_servers(const std::string& agent_home,
                                                  const std::optional<std::string>& working_dir) {
    std::vector<wire::McpServerInfo> out;
    for (const auto& [name, server] : collect_node_mcp_servers(agent_home, working_dir)) {
        wire::McpServerInfo info;
        info.name = name;
        info.scope = server.scope;
        // A string `url` marks a remote server; otherwise the detail is the command line joined by
        // spaces. An entry with command "run" and args ["-y", 5, "x"] shows as "stdio" and "run -y
        // x", since arguments that are not strings are passed over.
        const auto& e = server.entry;
        const auto* type = e.find("type");
        const bool typed = type && type->kind() == json::Kind::String;
        const auto* url = e.find("url");
        if (url && url->kind() == json::Kind::String) {
            info.transport = typed ? type->as_string() : "http";
            info.detail = url->as_string();
        } else {
            info.transport = typed ? type->as_string() : "stdio";
            const auto* cmd = e.find("command");
            info.detail = cmd && cmd->kind() == json::Kind::String ? cmd->as_string() : "";
            const auto* args = e.find("args");
            if (args && args->kind() == json::Kind::Array)
                for (const auto& a : args->as_array())
                    if (a.kind() == json::Kind::String) info.detail += " " + a.as_string();
        }
        out.push_back(std::move(info));
    }
    return out;
}

}  // namespace velk::chats
