#pragma once
// The working directory, environment and terminal size of a session launch.
#include <cstdint>
#include <optional>
#include <string>

#include "daemon/pty/pty_env.hpp"

namespace velk::sessions {

// "" and "." become the configured default directory when there is one; anything else stays.
std::string resolve_working_dir(const std::string& requested, const std::optional<std::string>& default_dir);

// Base environment, then the team entries, then the request's own; VELK_REAP_ID is always the
// session id, VELK_SESSION_ID only when nothing set it before.
pty::EnvMap build_launch_env(const pty::EnvMap& base, const pty::EnvMap* team_env, const pty::EnvMap* extra_env,
                             const std::string& session_id);

struct TerminalSize {
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
};
inline TerminalSize launch_size(std::optional<std::uint16_t> cols, std::optional<std::uint16_t> rows) {
    return TerminalSize{cols.value_or(80), rows.value_or(24)};
}

}  // namespace velk::sessions
