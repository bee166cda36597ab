#pragma once
// Log events of the PTY backend, under the target "velk_daemon::session".
#include <initializer_list>
#include <string_view>

#include "daemon/core/log.hpp"

namespace velk::pty::pty_log {

inline constexpr std::string_view target = "velk_daemon::session";

using Level = ::velk::log::Level;
using Field = ::velk::log::Field;

inline bool enabled(Level level) { return ::velk::log::enabled(level, target); }
inline void emit(Level level, std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(level)) ::velk::log::emit(level, target, message, fields);
}

}  // namespace velk::pty::pty_log
