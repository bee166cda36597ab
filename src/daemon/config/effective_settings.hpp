#pragma once
// Settings derived from the configuration once at start-up: the agent table sessions start
// with, the model catalog's settings, the relay URL and the OpenRouter key in force.
#include <optional>
#include <string>
#include <string_view>

#include "daemon/config/daemon_config.hpp"

namespace velk {

// The five agents, with the root `claude_bin`, `arguments` and the enabled "claude" command
// filling in the Claude entry where [agents] leaves it at its default.
AgentsSection effective_agents(const DaemonConfig& config);
// A copy of [models], or its defaults when the section is unset.
ModelsSection effective_models(const DaemonConfig& config);
// `relay_url` when it holds more than white space, else the default relay endpoint.
std::string effective_relay_url(const TunnelSection& tunnel);
std::optional<std::string> effective_relay_url(const std::optional<TunnelSection>& tunnel);

// Empty or nothing but white space.
bool is_blank(std::string_view text);
// `default_session_user` unless blank: a blank one names no user, so work runs as the daemon's.
std::optional<std::string> effective_session_user(const DaemonConfig& config);
// OPENROUTER_API_KEY from the configuration's `env` table, else from the process environment
// (each only when not blank).
std::optional<std::string> openrouter_env_key(const DaemonConfig& config);
// [openrouter] api_key when not blank, else openrouter_env_key; used exactly as stored.
std::optional<std::string> openrouter_key_in_force(const DaemonConfig& config);

}  // namespace velk
