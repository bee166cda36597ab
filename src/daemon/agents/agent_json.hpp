#pragma once
// Small readers and writers for the JSON lines agents print and the daemon writes to them.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "wire/json/value.hpp"

namespace velk::agents {

// One JSON value, or absent when the text is not exactly one JSON value.
std::optional<json::Value> parse_json_line(std::string_view text);

// The value at a path of object keys, or nullptr.
const json::Value* json_at(const json::Value& v, std::initializer_list<std::string_view> path);

// The text of a string value, or nullptr for anything else.
const std::string* json_text(const json::Value* v);

// A non-negative integer, or absent.
std::optional<std::uint64_t> json_count(const json::Value* v);

// Compact JSON with every object's members in ascending byte order of their keys.
std::string sorted_compact(const json::Value& v);

// Members of an object by key (a later member with the same key replaces an earlier one).
void json_set(json::Value& object, std::string key, json::Value value);

}  // namespace velk::agents
