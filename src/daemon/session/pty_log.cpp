#include "daemon/session/pty_log.hpp"

#include <spdlog/spdlog.h>

namespace velk::session::pty_log {
namespace {

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::trace: return spdlog::level::trace;
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warn: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
    }
    return spdlog::level::info;
}

}  // namespace

bool enabled(Level level) { return spdlog::should_log(to_spdlog(level)); }

void emit(Level level, std::string_view message, std::initializer_list<Field> fields) {
    auto lvl = to_spdlog(level);
    if (!spdlog::should_log(lvl)) return;
    std::string line(message);
    for (const auto& [key, value] : fields) {
        line += ' ';
        line += key;
        line += '=';
        line += value;
    }
    spdlog::log(lvl, "{}", line);
}

}  // namespace velk::session::pty_log
