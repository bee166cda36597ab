#include "daemon/sessions/launch_env.hpp"

namespace velk::sessions {

std::string resolve_working_dir(const std::string& requested, const std::optional<std::string>& default_dir) {
    if ((requested.empty() || requested == ".") && default_dir) return *default_dir;
    return requested;
}

pty::EnvMap build_launch_env(const pty::EnvMap& base, const pty::EnvMap* team_env, const pty::EnvMap* extra_env,
                             const std::string& session_id) {
    pty::EnvMap env = base;
    if (team_env) {
        for (const auto& [k, v] : *team_env) env.insert_or_assign(k, v);
    }
    if (extra_env) {
        for (const auto& [k, v] : *extra_env) env.insert_or_assign(k, v);
    }
    env.insert_or_assign("VELK_REAP_ID", session_id);
    env.emplace("VELK_SESSION_ID", session_id);
    return env;
}

}  // namespace velk::sessions
