#include "daemon/teams/team_wiring.hpp"

#include <cctype>
#include <chrono>

#include "daemon/config/collection_steps.hpp"
#include "platform/os_users.hpp"
#include "platform/program_output.hpp"
#include "platform/runas_helper.hpp"
#include "util/ascii.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"
#include "wire/runtime/codec.hpp"

namespace velk::teams {

namespace {

constexpr const char* kDaemonVersion = VELK_VERSION;
constexpr std::chrono::seconds kProbeLimit{30};

const char* const kTeamTools[] = {"team_status",  "team_send",         "team_broadcast",     "team_assign",
                                  "team_handoff", "team_wait",         "team_report_result", "team_summary",
                                  "team_models",  "team_instructions", "team_merge",         "team_refresh_context",
                                  "team_inbox"};

constexpr const char* kWorkerInstruction =
    "[Velk worker instruction]\n"
    "You are a live Velk team worker. Treat the incoming message as your assigned\n"
    "task. Coordinate only through the velk-team MCP tools or the `velk team` CLI,\n"
    "and call team_report_result when finished. Do not create substitute Task\n"
    "subagents or `.claude/agents` definitions.\n"
    "[/Velk worker instruction]";

constexpr const char* kCoordinatorInstruction =
    "[Velk coordinator instruction]\n"
    "You are the leader of an active Velk team. In this surface, \"worker\", \"teammate\",\n"
    "\"delegate\", and \"parallel agent\" mean live Velk worker sessions unless the\n"
    "operator explicitly asks for Claude custom agent definition files. Use the\n"
    "velk-team MCP tools. If MCP is unavailable, use the `velk team` CLI. Never\n"
    "substitute Task subagents, `.claude/agents` files, or ordinary repository edits\n"
    "for Velk workers. Call team_status before coordinating. Do not claim a worker\n"
    "exists until team_assign or team_handoff returns its worker session UUID and\n"
    "team_status confirms it in the roster. If coordination is unavailable, report\n"
    "that failure plainly.\n"
    "[/Velk coordinator instruction]";

constexpr const char* kIntakeNotice =
    "[Velk intake]\n"
    "This team has no standing orders yet. Before spawning any worker, interview the\n"
    "operator: send one compact numbered message covering the goal and definition of\n"
    "done, autonomy (plan first / work but ask before merging / full auto), cost\n"
    "posture (max parallel workers, default model tier, whether `deep` is allowed),\n"
    "provider mix (Claude, Codex, OpenCode, OpenRouter, or a mix), and setup (target branch, build and test\n"
    "commands, off-limits paths, shared services). Offer a default for every item so\n"
    "the operator can reply \"defaults\". Skip the interview only when the operator\n"
    "already supplied the answers or told you to just start. Record the outcome with\n"
    "team_instructions before the first team_assign or team_handoff - that is what\n"
    "every worker inherits and what retires this notice.\n"
    "[/Velk intake]";

std::string last_word(const std::string& text) {
    std::string word;
    std::size_t i = text.size();
    while (i > 0 && std::isspace(static_cast<unsigned char>(text[i - 1]))) --i;
    std::size_t end = i;
    while (i > 0 && !std::isspace(static_cast<unsigned char>(text[i - 1]))) --i;
    word = text.substr(i, end - i);
    return word.empty() ? std::string("unknown") : word;
}

const std::vector<std::string>* agent_args(const wire::TeamAgent& a) {
    using K = wire::TeamAgentKind;
    switch (a.kind()) {
        case K::Claude:
            return a.get_if<wire::team_agent::Claude>()->args ? &*a.get_if<wire::team_agent::Claude>()->args : nullptr;
        case K::Codex:
            return a.get_if<wire::team_agent::Codex>()->args ? &*a.get_if<wire::team_agent::Codex>()->args : nullptr;
        case K::OpenCode:
            return a.get_if<wire::team_agent::OpenCode>()->args ? &*a.get_if<wire::team_agent::OpenCode>()->args
                                                                : nullptr;
        case K::OpenRouter:
            return a.get_if<wire::team_agent::OpenRouter>()->args ? &*a.get_if<wire::team_agent::OpenRouter>()->args
                                                                  : nullptr;
        case K::Copilot:
            return a.get_if<wire::team_agent::Copilot>()->args ? &*a.get_if<wire::team_agent::Copilot>()->args
                                                               : nullptr;
        case K::Llama:
            return a.get_if<wire::team_agent::Llama>()->args ? &*a.get_if<wire::team_agent::Llama>()->args : nullptr;
        case K::Custom:
            return a.get_if<wire::team_agent::Custom>()->args ? &*a.get_if<wire::team_agent::Custom>()->args : nullptr;
    }
    return nullptr;
}

}  // namespace

std::optional<McpFlavor> team_mcp_flavor(const wire::TeamAgent& agent) {
    switch (agent.kind()) {
        case wire::TeamAgentKind::Claude: return McpFlavor::claude;
        case wire::TeamAgentKind::Codex: return McpFlavor::codex;
        case wire::TeamAgentKind::OpenCode: return McpFlavor::opencode;
        case wire::TeamAgentKind::OpenRouter: return McpFlavor::openrouter;
        case wire::TeamAgentKind::Copilot:
        case wire::TeamAgentKind::Llama:
        case wire::TeamAgentKind::Custom: return std::nullopt;
    }
    return std::nullopt;
}

std::string agent_program_name(wire::TeamAgentKind kind) {
    switch (kind) {
        case wire::TeamAgentKind::Claude: return "claude";
        case wire::TeamAgentKind::Codex: return "codex";
        case wire::TeamAgentKind::OpenCode: return "opencode";
        case wire::TeamAgentKind::OpenRouter: return "openrouter";
        case wire::TeamAgentKind::Copilot: return "copilot";
        case wire::TeamAgentKind::Llama: return "llama";
        case wire::TeamAgentKind::Custom: return "custom";
    }
    return "custom";
}

std::optional<wire::AgentProvider> agent_provider(wire::TeamAgentKind kind) {
    switch (kind) {
        case wire::TeamAgentKind::Claude: return wire::AgentProvider::Claude;
        case wire::TeamAgentKind::Codex: return wire::AgentProvider::Codex;
        case wire::TeamAgentKind::OpenCode: return wire::AgentProvider::OpenCode;
        case wire::TeamAgentKind::OpenRouter: return wire::AgentProvider::OpenRouter;
        case wire::TeamAgentKind::Copilot:
        case wire::TeamAgentKind::Llama:
        case wire::TeamAgentKind::Custom: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> agent_model(const wire::TeamAgent& a) {
    using K = wire::TeamAgentKind;
    switch (a.kind()) {
        case K::Claude: return a.get_if<wire::team_agent::Claude>()->model;
        case K::Codex: return a.get_if<wire::team_agent::Codex>()->model;
        case K::OpenCode: return a.get_if<wire::team_agent::OpenCode>()->model;
        case K::OpenRouter: return a.get_if<wire::team_agent::OpenRouter>()->model;
        case K::Copilot: return a.get_if<wire::team_agent::Copilot>()->model;
        case K::Llama: return a.get_if<wire::team_agent::Llama>()->model;
        case K::Custom: return std::nullopt;
    }
    return std::nullopt;
}

void set_agent_model(wire::TeamAgent& a, std::string model) {
    using K = wire::TeamAgentKind;
    switch (a.kind()) {
        case K::Claude: a.get_if<wire::team_agent::Claude>()->model = std::move(model); break;
        case K::Codex: a.get_if<wire::team_agent::Codex>()->model = std::move(model); break;
        case K::OpenCode: a.get_if<wire::team_agent::OpenCode>()->model = std::move(model); break;
        case K::OpenRouter: a.get_if<wire::team_agent::OpenRouter>()->model = std::move(model); break;
        case K::Copilot: a.get_if<wire::team_agent::Copilot>()->model = std::move(model); break;
        case K::Llama: a.get_if<wire::team_agent::Llama>()->model = std::move(model); break;
        case K::Custom: break;
    }
}

std::string claude_allowed_team_tools() {
    std::string out;
    for (const char* t : kTeamTools) {
        if (!out.empty()) out += ',';
        out += "mcp__velk-team__";
        out += t;
    }
    return out;
}

std::vector<std::string> team_mcp_wiring(McpFlavor flavor) {
    const std::string path = platform::find_cli_on_path();
    if (path.find('/') == std::string::npos) throw Error("could not locate velk CLI");
    platform::ProgramOutput version;
    try {
        version = platform::run_program(path, {"--version"}, kProbeLimit);
    } catch (const std::exception&) {
        throw Error("could not execute " + path);
    }
    const std::string found = trim_whitespace(last_word(utf8_lossy(version.out)));
    if (version.exit_code != 0 || found != kDaemonVersion)
        throw Error("velk CLI " + found + " does not match velkd " + kDaemonVersion);
    platform::ProgramOutput help;
    try {
        help = platform::run_program(path, {"team", "mcp", "--help"}, kProbeLimit);
    } catch (const std::exception&) {
        throw Error("could not probe " + path + " team mcp");
    }
    if (help.exit_code != 0) throw Error(path + " does not support `team mcp`");

    switch (flavor) {
        case McpFlavor::claude: {
            std::string config = "{\"mcpServers\":{\"velk-team\":{\"args\":[\"team\",\"mcp\"],\"command\":";
            wire::write(config, path);
            config += "}}}";
            return {"--mcp-config", config, "--allowedTools", claude_allowed_team_tools()};
        }
        case McpFlavor::codex: {
            std::string quoted = "\"";
            for (char c : path) {
                if (c == '\\' || c == '"') quoted += '\\';
                quoted += c;
            }
            quoted += '"';
            return {"-c", "mcp_servers.velk_team.command=" + quoted, "-c",
                    "mcp_servers.velk_team.args=[\"team\",\"mcp\"]"};
        }
        case McpFlavor::opencode:
        case McpFlavor::openrouter: return {};
    }
    return {};
}

AgentLaunch resolve_agent_launch(const AgentsSection& s, const wire::TeamAgent& agent, bool team) {
    using K = wire::TeamAgentKind;
    std::optional<std::vector<std::string>> extra;
    if (const auto* a = agent_args(agent)) extra = *a;
    AgentLaunch out;
    const AgentSettings* settings = nullptr;
    switch (agent.kind()) {
        case K::Claude: settings = &s.claude; break;
        case K::Codex: settings = &s.codex; break;
        case K::OpenCode: settings = &s.opencode; break;
        case K::Copilot: settings = &s.copilot; break;
        case K::Llama: settings = &s.llama; break;
        case K::OpenRouter:
            out.args = agent_launch_args({}, agent_model(agent).value_or("openrouter/auto"), extra);
            return out;
        case K::Custom:
            out.program = agent.get_if<wire::team_agent::Custom>()->command;
            out.args = agent_launch_args({}, std::nullopt, extra);
            return out;
    }
    out.program = settings->bin;
    const auto& base = (team && !settings->headless_args.empty()) ? settings->headless_args : settings->args;
    out.args = agent_launch_args(base, agent_model(agent), extra);
    return out;
}

std::string team_turn_preamble(const std::string& prompt, bool is_leader,
                               const std::optional<std::string>& instructions) {
    const std::string base = is_leader ? kCoordinatorInstruction : kWorkerInstruction;
    if (instructions) {
        const std::string trimmed = trim_whitespace(*instructions);
        if (!trimmed.empty())
            return base + "\n\n[Team instructions]\n" + trimmed + "\n[/Team instructions]\n\n" + prompt;
    }
    if (is_leader) return base + "\n\n" + kIntakeNotice + "\n\n" + prompt;
    return base + "\n\n" + prompt;
}

std::string no_headless_backend_error(const std::string& role, wire::TeamAgentKind kind) {
    return "provider '" + agent_program_name(kind) + "' has no headless backend yet; a team " + role +
           " must run claude, codex, opencode, or openrouter";
}

std::string run_as_user_missing_error(const std::string& role, const std::string& user) {
    return "cannot start the team " + role + ": run-as user '" + user + "' does not exist on " +
           platform::local_host_name() +
           ". Create the team on the node that owns this directory, pick a user that exists here (Projects > Run "
           "as), or clear default_session_user in this node's config.";
}

}  // namespace velk::teams
