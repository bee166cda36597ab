#pragma once
// The streamed answer of one chat-completions request: server-sent events split from the body,
// each data payload turned into output lines, usage and the pieces of tool calls.
#include <string>
#include <string_view>
#include <vector>

#include "daemon/agents/openrouter/openrouter_context.hpp"
#include "wire/json/value.hpp"

namespace velk::agents::openrouter {

struct PendingToolCall {
    std::string id;
    std::string name;
    std::string arguments;
};

struct StreamedReply {
    std::string text;
    std::vector<PendingToolCall> tool_calls;
};

// Merges one payload's tool-call pieces (the items of "/choices/0/delta/tool_calls") into `calls`.
void accumulate_tool_call_delta(std::vector<PendingToolCall>& calls, const json::Value::Array& items);

// Feeds body chunks in; handles every event closed by a blank line ("\n\n") as it completes.
// Throws velk::Error for a payload that is not JSON or that carries a provider error.
class SseReader {
public:
    explicit SseReader(const OpenRouterContext& context) : context_(context) {}
    void feed(std::string_view chunk);
    StreamedReply take_reply() { return std::move(reply_); }

private:
    void handle_event(std::string_view event);
    void handle_payload(std::string_view payload);

    const OpenRouterContext& context_;
    std::string pending_bytes_;  // an incomplete UTF-8 character at the end of the last chunk
    std::string buffer_;
    StreamedReply reply_;
};

}  // namespace velk::agents::openrouter
