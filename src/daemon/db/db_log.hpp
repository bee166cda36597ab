#pragma once
// The database module's structured log events: a message and named fields. One file, so that the
// module can move to the daemon's log facade by changing only its implementation.
#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>

namespace velk::db::log {

struct Field {
    std::string_view key;
    std::string value;

    Field(std::string_view k, std::string_view v) : key(k), value(v) {}
    Field(std::string_view k, const char* v) : key(k), value(v) {}
    Field(std::string_view k, const std::string& v) : key(k), value(v) {}
    template <std::integral T>
    Field(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
};

void debug(std::string_view message, std::initializer_list<Field> fields = {});
void info(std::string_view message, std::initializer_list<Field> fields = {});
void warn(std::string_view message, std::initializer_list<Field> fields = {});

}  // namespace velk::db::log
