/*
 * Passes configuration events on to the daemon's log functions, adding one shared target to each.
 * Fields are optional, so a bare message is enough, and the functions keep no state of their own.
 */
#pragma once
// Log events of the configuration code, under the target "velk_daemon::config".
#include <initializer_list>
#include <string_view>

#include "daemon/core/log.hpp"

namespace velk::config_log {

inline constexpr std::string_view target = "velk_daemon::config";

using Field = log::Field;

inline void debug(std::string_view message, std::initializer_list<Field> fields = {}) {
    log::debug(target, message, fields);
}
inline void info(std::string_view message, std::initializer_list<Field> fields = {}) {
    log::info(target, message, fields);
}
inline void warn(std::string_view message, std::initializer_list<Field> fields = {}) {
    log::warn(target, message, fields);
}

}  // namespace velk::config_log
