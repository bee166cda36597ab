#pragma once
// The tools an OpenRouter model may call, carried out in the session's workspace. A tool never
// fails the turn: every failure is an output text with the success flag false.
#include <string>
#include <string_view>

#include "daemon/agents/openrouter/openrouter_context.hpp"
#include "daemon/agents/openrouter/tool_command.hpp"
#include "wire/json/value.hpp"

namespace velk::agents::openrouter {

// The parsed arguments text, or {"raw": text} when it is not JSON.
json::Value parse_tool_arguments(const std::string& arguments);

ToolResult run_tool_call(const OpenRouterContext& context, const std::string& name, const json::Value& arguments,
                         const CancelSignal* cancel);

}  // namespace velk::agents::openrouter
