#pragma once
// One turn of an OpenRouter session: rounds of request and tool calls until the model answers
// without calling a tool, the round limit is reached, a request fails, or the turn is cancelled.
#include <string>

#include "daemon/agents/openrouter/openrouter_context.hpp"

namespace velk::agents::openrouter {

// Returns normally on success and on cancellation; throws velk::Error (after publishing the
// error and the failed result) when a request fails or the round limit is reached.
void run_openrouter_turn(OpenRouterContext& context, const std::string& text, const CancelSignal& cancel);

}  // namespace velk::agents::openrouter
