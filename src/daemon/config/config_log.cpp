/*
 * Flattens a message and its fields into one line of text and hands it to spdlog's default logger
 * at the matching level.
 */
#include "daemon/config/config_log.hpp"

#include <spdlog/spdlog.h>

namespace velk::config_log {
namespace {

std::string render(std::string_view message, std::initializer_list<Field> fields) {
    std::string out(message);
    for (const auto& [key, value] : fields) {
        out += ' ';
        out += key;
        out += '=';
        out += value;
    }
    return out;
}

}  // namespace

void debug(std::string_view message, std::initializer_list<Field> fields) {
    // The level is tested first so that a suppressed debug event never pays for building its
    // string.
    if (spdlog::should_log(spdlog::level::debug)) spdlog::debug("{}", render(message, fields));
}
void info(std::string_view message, std::initializer_list<Field> fields) {
    spdlog::info("{}", render(message, fields));
}
void warn(std::string_view message, std::initializer_list<Field> fields) {
    spdlog::warn("{}", render(message, fields));
}

}  // namespace velk::config_log
