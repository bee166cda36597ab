#pragma once
// Log events of the configuration code: a message and named fields, rendered "message k=v k=v".
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace velk::config_log {

using Field = std::pair<std::string_view, std::string>;

void debug(std::string_view message, std::initializer_list<Field> fields = {});
void info(std::string_view message, std::initializer_list<Field> fields = {});
void warn(std::string_view message, std::initializer_list<Field> fields = {});

}  // namespace velk::config_log
