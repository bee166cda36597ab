#pragma once
// The daemon's structured log: level, target (module path), message and named fields.
// Cheap to include: no logging library leaks through this header.
#include <concepts>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace velk::log {

enum class Level : std::uint8_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

// One named field of an event, already rendered as text.
struct Field {
    std::string_view key;
    std::string value;

    Field(std::string_view k, std::string_view v) : key(k), value(v) {}
    Field(std::string_view k, const char* v) : key(k), value(v) {}
    Field(std::string_view k, const std::string& v) : key(k), value(v) {}
    Field(std::string_view k, const std::filesystem::path& v) : key(k), value(v.string()) {}
    Field(std::string_view k, const std::exception& e) : key(k), value(e.what()) {}
    Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
    Field(std::string_view k, double v);
    template <std::integral T>
    requires(!std::same_as<T, bool>) Field(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
};

// Whether an event of `level` and `target` passes the installed filter.
bool enabled(Level level, std::string_view target);
// Formats and writes one event (callers normally go through the helpers below).
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::trace, target)) emit(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::debug, target)) emit(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::info, target)) emit(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::warn, target)) emit(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    if (enabled(Level::error, target)) emit(Level::error, target, message, fields);
}

}  // namespace velk::log
