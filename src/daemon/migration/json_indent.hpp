#pragma once
// JSON text indented by two blanks per level, members in the order the value holds them, and no
// trailing line break: the form of the migration's backup, marker and report files.
#include <string>

#include "wire/json/value.hpp"

namespace velk::migration {

std::string indented_json(const json::Value& value);
// Compact text of a value (canonical when its keys were sorted first).
std::string compact_json(const json::Value& value);
bool valid_utf8(const std::string& text);

}  // namespace velk::migration
