#include "daemon/sessions/session_reach.hpp"

#include "daemon/core/daemon_context.hpp"
#include "daemon/sessions/session_manager.hpp"

namespace velk::sessions {

std::size_t live_session_count(const DaemonContext& daemon) {
    return daemon.session_manager ? daemon.session_manager->lookups().live_session_count() : 0;
}

std::optional<std::string> openrouter_key(const DaemonContext& daemon) {
    return daemon.session_manager ? daemon.session_manager->settings().openrouter_key() : std::nullopt;
}

void set_openrouter_key(const DaemonContext& daemon, std::optional<std::string> key) {
    if (daemon.session_manager) daemon.session_manager->settings().set_openrouter_key(std::move(key));
}

void set_node_commands(const DaemonContext& daemon, std::vector<NodeCommand> commands) {
    if (daemon.session_manager) daemon.session_manager->settings().set_commands(std::move(commands));
}

void set_default_pty_shell(const DaemonContext& daemon, std::optional<std::string> shell) {
    if (daemon.session_manager) daemon.session_manager->settings().set_default_pty_shell(std::move(shell));
}

}  // namespace velk::sessions
