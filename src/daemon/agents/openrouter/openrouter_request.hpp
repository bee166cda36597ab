#pragma once
// One round of an OpenRouter turn: the whole conversation posted to chat/completions with the
// tools the model may call, the answer read as server-sent events.
#include <string>
#include <vector>

#include "daemon/agents/openrouter/openrouter_context.hpp"
#include "daemon/agents/openrouter/sse_reply.hpp"
#include "wire/json/value.hpp"

namespace velk::http {
class Client;
}

namespace velk::agents::openrouter {

// The base address without its trailing slashes, then "/chat/completions".
std::string completions_url(std::string base_url);

json::Value tool_definition(std::string name, std::string description, const std::vector<std::string>& properties,
                            const std::vector<std::string>& required);
json::Value openrouter_tool_schema(Permission permission, bool team_member);

// The request body: messages, model, stream, tool_choice and tools.
std::string request_body(const OpenRouterContext& context);

// Sends the request and reads the answer to its end, publishing text, reasoning and usage lines
// as they arrive. Throws velk::Error with the message the turn reports. When `cancel` fires the
// transfer is abandoned (the error thrown then is of no interest to the caller).
StreamedReply send_openrouter_request(const http::Client& client, const OpenRouterContext& context,
                                      const CancelSignal& cancel);

}  // namespace velk::agents::openrouter
