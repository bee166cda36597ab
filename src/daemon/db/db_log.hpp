/*
 * Forwards the database module's events to the daemon-wide logger with the module's target filled
 * in, so callers pass only a message and optional fields.
 */
#pragma once
// The database module's log events, under the target "velk_daemon::db".
#include <initializer_list>
#include <string_view>

#include "daemon/core/log.hpp"

namespace velk::db::log {

inline constexpr std::string_view target = "velk_daemon::db";

using Field = ::velk::log::Field;

// The list only refers to the caller's fields; it must not be kept after the call.
inline void debug(std::string_view message, std::initializer_list<Field> fields = {}) {
    ::velk::log::debug(target, message, fields);
}
inline void info(std::string_view message, std::initializer_list<Field> fields = {}) {
    ::velk::log::info(target, message, fields);
}
inline void warn(std::string_view message, std::initializer_list<Field> fields = {}) {
    ::velk::log::warn(target, message, fields);
}

}  // namespace velk::db::log
