#include "daemon/config/effective_settings.hpp"

#include <cstdlib>

#include "daemon/config/program_lookup.hpp"

namespace velk {

namespace {

bool iequals_claude(std::string_view name) {
    if (name.size() != 6) return false;
    for (std::size_t i = 0; i < 6; ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != "claude"[i]) return false;
    }
    return true;
}

}  // namespace

AgentsSection effective_agents(const DaemonConfig& config) {
    bool section_absent = !config.agents;
    AgentsSection agents = section_absent ? default_agents_section() : *config.agents;
    std::string default_claude = default_claude_bin();

    if (section_absent || (agents.claude.bin == default_claude && config.claude_bin != default_claude)) {
        agents.claude.bin = config.claude_bin;
    }
    if ((section_absent || agents.claude.args.empty()) && config.arguments && !config.arguments->empty()) {
        agents.claude.args = *config.arguments;
    }
    if (agents.claude.args.empty()) {
        for (const auto& command : config.commands) {
            if (command.enabled && iequals_claude(command.name)) {
                agents.claude.args = command.args;
                break;
            }
        }
    }
    return agents;
}

ModelsSection effective_models(const DaemonConfig& config) { return config.models.value_or(ModelsSection{}); }

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

std::optional<std::string> effective_session_user(const DaemonConfig& config) {
    if (config.default_session_user && is_blank(*config.default_session_user)) return std::nullopt;
    return config.default_session_user;
}

std::string effective_relay_url(const TunnelSection& tunnel) {
    if (tunnel.relay_url && !is_blank(*tunnel.relay_url)) return *tunnel.relay_url;
    return kDefaultRelayUrl;
}

std::optional<std::string> effective_relay_url(const std::optional<TunnelSection>& tunnel) {
    if (!tunnel) return std::nullopt;
    return effective_relay_url(*tunnel);
}

std::optional<std::string> openrouter_env_key(const DaemonConfig& config) {
    if (auto it = config.env.find("OPENROUTER_API_KEY"); it != config.env.end() && !is_blank(it->second)) {
        return it->second;
    }
    if (const char* value = std::getenv("OPENROUTER_API_KEY"); value && !is_blank(value)) return std::string(value);
    return std::nullopt;
}

std::optional<std::string> openrouter_key_in_force(const DaemonConfig& config) {
    if (config.openrouter && config.openrouter->api_key && !is_blank(*config.openrouter->api_key)) {
        return config.openrouter->api_key;
    }
    return openrouter_env_key(config);
}

}  // namespace velk
