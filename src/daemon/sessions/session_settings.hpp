#pragma once
// What the sessions and agent turns that start from now on start from: the configured programs,
// arguments, commands, shell, working directory and base environment, the agents, the OpenRouter
// key and each team's role instructions. A reload or a client's setting changes it for what
// starts afterwards; what runs keeps what it started with. Its lock is a leaf: nothing else is
// called while it is held.
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "daemon/config/daemon_config.hpp"
#include "daemon/pty/pty_env.hpp"
#include "util/uuid.hpp"

namespace velk::db {
class Database;
}

namespace velk::sessions {

// The configuration values the manager copies when it is built.
struct SessionManagerSettings {
    std::string claude_bin;
    std::optional<std::string> default_pty_shell;
    std::optional<std::string> default_working_dir;
    std::vector<std::string> arguments;
    std::vector<std::string> trusted_dirs;
    std::vector<NodeCommand> commands;
    std::shared_ptr<db::Database> db;  // null: nothing of a session is stored
    std::vector<AgentDetectionPattern> agent_detection;
    pty::EnvMap base_session_env;
    AgentsSection agents;
};

class SessionSettings {
public:
    // The OpenRouter key leaves the base environment, so no session inherits it from there. The
    // database is not the settings' (it stays with the manager).
    explicit SessionSettings(SessionManagerSettings settings);

    // A reloaded configuration, in place of everything above but the team instructions.
    void reconfigure(SessionManagerSettings settings);
    void set_commands(std::vector<NodeCommand> commands);
    void set_default_pty_shell(std::optional<std::string> shell);
    void set_openrouter_key(std::optional<std::string> key);
    // Both none: the team has none.
    void set_team_instructions(const Uuid& team_id, std::optional<std::string> leader,
                               std::optional<std::string> worker);

    AgentsSection agents() const;
    std::vector<AgentDetectionPattern> agent_detection() const;
    std::optional<std::string> openrouter_key() const;
    std::optional<std::string> default_working_dir() const;
    // The instructions of the team's leader or of its workers, if it has any.
    std::optional<std::string> team_instructions(const Uuid& team_id, bool leader) const;

    // What a terminal's command is resolved from, taken at once.
    struct TerminalLaunch {
        std::optional<std::string> default_shell;
        std::vector<NodeCommand> commands;
        std::string claude_bin;
        std::vector<std::string> arguments;
        pty::EnvMap base_env;
    };
    TerminalLaunch terminal_launch() const;
    // What a structured session's agent process starts from, taken at once.
    struct AgentLaunch {
        std::string claude_bin;
        std::vector<std::string> arguments;
        pty::EnvMap base_env;
    };
    AgentLaunch agent_launch() const;

private:
    mutable std::shared_mutex mutex_;
    std::string claude_bin_;
    std::optional<std::string> default_pty_shell_;
    std::optional<std::string> default_working_dir_;
    std::vector<std::string> arguments_;
    std::vector<std::string> trusted_dirs_;
    std::vector<NodeCommand> commands_;
    std::vector<AgentDetectionPattern> agent_detection_;
    pty::EnvMap base_session_env_;
    AgentsSection agents_;
    std::optional<std::string> openrouter_key_;
    std::map<Uuid, std::pair<std::optional<std::string>, std::optional<std::string>>> team_instructions_;
};

}  // namespace velk::sessions
