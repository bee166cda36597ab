#pragma once
// How failure texts and debug text show values: "integer `7`", "string \"x\"", quoted text with
// the debug escapes.
#include <string>
#include <string_view>

#include "wire/json/node.hpp"

namespace velk::json {

// Appends `text` in double quotes with the debug escapes (\n, \", \u{a0}, …).
void append_debug_quoted(std::string& out, std::string_view text);

// "boolean `true`", "integer `7`", "floating point `1.5`", "string \"x\"", "null", "sequence", "map".
std::string describe(const Node& v);

}  // namespace velk::json
