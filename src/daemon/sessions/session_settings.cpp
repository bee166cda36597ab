#include "daemon/sessions/session_settings.hpp"

#include <mutex>

#include "daemon/config/effective_settings.hpp"

namespace velk::sessions {

namespace {

std::optional<std::string> take_openrouter_key(pty::EnvMap& env) {
    std::optional<std::string> key;
    if (auto it = env.find("OPENROUTER_API_KEY"); it != env.end()) {
        if (!is_blank(it->second)) key = it->second;
        env.erase(it);
    }
    return key;
}

}  // namespace

SessionSettings::SessionSettings(SessionManagerSettings settings) { reconfigure(std::move(settings)); }

void SessionSettings::reconfigure(SessionManagerSettings settings) {
    auto key = take_openrouter_key(settings.base_session_env);
    std::unique_lock lock(mutex_);
    claude_bin_ = std::move(settings.claude_bin);
    default_pty_shell_ = std::move(settings.default_pty_shell);
    default_working_dir_ = std::move(settings.default_working_dir);
    arguments_ = std::move(settings.arguments);
    trusted_dirs_ = std::move(settings.trusted_dirs);
    commands_ = std::move(settings.commands);
    agent_detection_ = std::move(settings.agent_detection);
    base_session_env_ = std::move(settings.base_session_env);
    agents_ = std::move(settings.agents);
    openrouter_key_ = std::move(key);
}

void SessionSettings::set_commands(std::vector<NodeCommand> commands) {
    std::unique_lock lock(mutex_);
    commands_ = std::move(commands);
}

void SessionSettings::set_default_pty_shell(std::optional<std::string> shell) {
    std::unique_lock lock(mutex_);
    default_pty_shell_ = std::move(shell);
}

void SessionSettings::set_openrouter_key(std::optional<std::string> key) {
    std::unique_lock lock(mutex_);
    openrouter_key_ = std::move(key);
}

void SessionSettings::set_team_instructions(const Uuid& team_id, std::optional<std::string> leader,
                                            std::optional<std::string> worker) {
    std::unique_lock lock(mutex_);
    if (!leader && !worker) {
        team_instructions_.erase(team_id);
    } else {
        team_instructions_[team_id] = {std::move(leader), std::move(worker)};
    }
}

AgentsSection SessionSettings::agents() const {
    std::shared_lock lock(mutex_);
    return agents_;
}

std::vector<AgentDetectionPattern> SessionSettings::agent_detection() const {
    std::shared_lock lock(mutex_);
    return agent_detection_;
}

std::optional<std::string> SessionSettings::openrouter_key() const {
    std::shared_lock lock(mutex_);
    return openrouter_key_;
}

std::optional<std::string> SessionSettings::default_working_dir() const {
    std::shared_lock lock(mutex_);
    return default_working_dir_;
}

std::optional<std::string> SessionSettings::team_instructions(const Uuid& team_id, bool leader) const {
    std::shared_lock lock(mutex_);
    auto it = team_instructions_.find(team_id);
    if (it == team_instructions_.end()) return std::nullopt;
    return leader ? it->second.first : it->second.second;
}

SessionSettings::TerminalLaunch SessionSettings::terminal_launch() const {
    std::shared_lock lock(mutex_);
    return {default_pty_shell_, commands_, claude_bin_, arguments_, base_session_env_};
}

SessionSettings::AgentLaunch SessionSettings::agent_launch() const {
    std::shared_lock lock(mutex_);
    return {claude_bin_, arguments_, base_session_env_};
}

}  // namespace velk::sessions
