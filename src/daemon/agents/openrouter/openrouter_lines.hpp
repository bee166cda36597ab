#pragma once
// The JSON lines an OpenRouter session publishes: objects written compactly with their keys in
// ascending byte order, and the conversation messages read back from them.
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wire/json/value.hpp"

namespace velk::agents::openrouter {

// One output line, handed to the session's output as one frame.
using LineSink = std::function<void(std::string)>;

// An object with the given members, ordered by key.
json::Value sorted_object(std::vector<std::pair<std::string, json::Value>> members);
// Compact text with the keys of every object in ascending byte order (duplicates kept in order).
std::string to_sorted_text(const json::Value& value);

json::Value str(std::string_view s);

json::Value text_line(std::string_view type, std::string piece);          // "text" / "reasoning"
json::Value message_line(json::Value message);                            // "openrouter_message"
json::Value error_line(std::string message);                              // "error"
json::Value result_line(bool success, std::string summary_or_error);      // "velk_result"
json::Value step_finish_line(std::uint64_t input, std::uint64_t output);  // "step_finish"

// The "message" member of a recorded line, whatever its type (null included); nothing for a
// value that is not an object or has no such member.
std::optional<json::Value> extract_openrouter_message(json::Value line);

// The conversation recorded in a session's output lines, oldest first: the messages of every
// line that parses and whose "type" is "openrouter_message".
std::vector<json::Value> history_from_lines(const std::vector<std::string>& lines);

}  // namespace velk::agents::openrouter
