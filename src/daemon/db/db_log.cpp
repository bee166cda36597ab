/*
 * Turns a message and its fields into one line of text, such as "opened path=/x", and hands it to
 * spdlog's default logger.
 */
#include "daemon/db/db_log.hpp"

#include <spdlog/spdlog.h>

namespace velk::db::log {
namespace {

void emit(spdlog::level::level_enum level, std::string_view message,
          std::initializer_list<Field> fields) {
    // Checked before the string is built, so a disabled level costs no allocation.
    if (!spdlog::should_log(level)) return;
    std::string out(message);
    for (const auto& f : fields) {
        out += ' ';
        out += f.key;
        out += '=';
        out += f.value;
    }
    // The text is an argument, not the format string, so braces in it print as they are.
    spdlog::log(level, "{}", out);
}

}  // namespace

void debug(std::string_view message, std::initializer_list<Field> fields) {
    emit(spdlog::level::debug, message, fields);
}
void info(std::string_view message, std::initializer_list<Field> fields) {
    emit(spdlog::level::info, message, fields);
}
void warn(std::string_view message, std::initializer_list<Field> fields) {
    emit(spdlog::level::warn, message, fields);
}

}  // namespace velk::db::log
