#pragma once
// Log events of the PTY backend: a message and named fields, rendered as `message k=v k=v`.
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace velk::session::pty_log {

enum class Level { trace, debug, info, warn, error };

using Field = std::pair<std::string_view, std::string>;

bool enabled(Level level);
void emit(Level level, std::string_view message, std::initializer_list<Field> fields = {});

}  // namespace velk::session::pty_log
