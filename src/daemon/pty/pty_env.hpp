#pragma once
// The environment and identifiers of a program started in a pseudo-terminal.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::pty {

using EnvMap = std::map<std::string, std::string>;

// The daemon's own log filter variable; a child must not inherit it.
inline constexpr std::string_view kLogFilterEnvVar = "SPDLOG_LEVEL";

// Looks NAME up as PELORA_NAME first, then as VELK_NAME.
std::optional<std::string> session_env_value(const EnvMap& env, std::string_view name);

// "pty-<daemon pid>-<n>", n counting from 1 for the life of the process.
std::string unique_pty_name();

// WORKLOAD_ID, else SESSION_ID, else REAP_ID of the session environment, else a unique name.
std::string pty_workload_id(const EnvMap& env);

// Copy in which every PELORA_ and VELK_ variable exists under both prefixes; the PELORA_ value
// wins when both are set.
EnvMap alias_session_env(const EnvMap& env);

// The child's whole environment: the daemon's `inherited` environment ("NAME=value" entries)
// without CLAUDECODE and the log filter variable, then the aliased session variables, then
// TERM=xterm-256color and CLAUDE_CODE_FORCE_SYNC_OUTPUT=1 unless the session sets them.
std::vector<std::string> build_child_environment(const std::vector<std::string>& inherited, const EnvMap& session_env);
// The same from the daemon's own environment, which is parsed once while it stays unchanged.
std::vector<std::string> build_child_environment(const EnvMap& session_env);

// The daemon's own environment as "NAME=value" entries.
std::vector<std::string> current_environment();

// The command as one text for logs: program alone, or program and arguments joined by blanks.
std::string full_command_text(std::string_view program, const std::vector<std::string>& args);

}  // namespace velk::pty
