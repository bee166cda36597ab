/*
 * Drives a turn as a loop over the context's history: the user's text goes in first, then for each
 * round the assistant's reply and one tool message per call it made. Each of these messages is
 * also published, while progress goes out separately as output lines. A reply without tool calls
 * ends the turn with a successful result line. Failures leave through one helper that publishes
 * and then throws, and cancellation just returns.
 */
#include "daemon/agents/openrouter/openrouter_turn.hpp"

#include "daemon/agents/openrouter/openrouter_request.hpp"
#include "daemon/agents/openrouter/workspace_tools.hpp"
#include "util/error.hpp"
#include "util/http.hpp"

namespace velk::agents::openrouter {

namespace {

// The order matches the successful end of a turn: the optional ending hook runs before the result
// line, so the result line is the last thing published either way.
[[noreturn]] void fail_turn(const OpenRouterContext& context, const std::string& message) {
    context.publish_error(message);
    if (context.ending) context.ending();
    context.publish_line(result_line(false, message));
    throw Error(message);
}

// Rebuilds the streamed reply as one history message. A reply with no text and one call gets a
// null content and a one-item tool_calls array; the arguments stay the text the model sent, not
// the parsed form.
json::Value assistant_message(const StreamedReply& reply) {
    json::Value::Array calls;
    for (const auto& call : reply.tool_calls) {
        auto function = sorted_object(
            {{"arguments", json::Value::string(call.arguments)}, {"name", json::Value::string(call.name)}});
        calls.push_back(sorted_object(
            {{"function", std::move(function)}, {"id", json::Value::string(call.id)}, {"type", str("function")}}));
    }
    return sorted_object({{"content", reply.text.empty() ? json::Value(nullptr) : json::Value::string(reply.text)},
                          {"role", str("assistant")},
                          {"tool_calls", json::Value::array(std::move(calls))}});
}

}  // namespace

void run_openrouter_turn(OpenRouterContext& context, const std::string& text, const CancelSignal& cancel) {
    context.publish_line(sorted_object({{"type", str("step_start")}}));
    auto user = sorted_object({{"content", json::Value::string(text)}, {"role", str("user")}});
    context.publish_message(user);
    context.history.push_back(std::move(user));

    // Streams may run long: only connecting is bounded.
    http::Client client = http::build_http_client().connect_timeout(std::chrono::seconds(30)).build();

    // The limit is tested before sending, so at most kRoundLimit requests go out, and the tools of
    // the last one still run before the turn fails.
    for (unsigned round = 0;; ++round) {
        if (round >= kRoundLimit)
            fail_turn(context, "OpenRouter exceeded " + std::to_string(kRoundLimit) + " tool rounds");
        if (cancel.fired()) return;
        StreamedReply reply;
        try {
            reply = send_openrouter_request(client, context, cancel);
        } catch (const Error& e) {
            // A cancel can surface as an error from the request. Testing the signal first keeps a
            // cancelled turn from being published as a failed one.
            if (cancel.fired()) return;
            fail_turn(context, e.message());
        }
        // A reply that arrives with the signal fired is dropped whole, before it reaches the
        // history.
        if (cancel.fired()) return;

        auto assistant = assistant_message(reply);
        context.publish_message(assistant);
        context.history.push_back(std::move(assistant));
        if (reply.tool_calls.empty()) {
            if (context.ending) context.ending();
            context.publish_line(result_line(true, reply.text));
            return;
        }
        // There is no cancel test inside this loop, so every call listed in the assistant message
        // gets a tool message with its id, even when the tool fails. A cancel is noticed at the
        // top of the next round.
        for (const auto& call : reply.tool_calls) {
            json::Value arguments = parse_tool_arguments(call.arguments);
            ToolResult result = run_tool_call(context, call.name, arguments, &cancel);
            auto state = sorted_object({{"input", arguments},
                                        {"output", json::Value::string(result.output)},
                                        {"status", str(result.success ? "completed" : "error")}});
            auto part = sorted_object({{"id", json::Value::string(call.id)},
                                       {"state", std::move(state)},
                                       {"tool", json::Value::string(call.name)}});
            context.publish_line(sorted_object({{"part", std::move(part)}, {"type", str("tool_use")}}));
            auto tool = sorted_object({{"content", json::Value::string(result.output)},
                                       {"role", str("tool")},
                                       {"tool_call_id", json::Value::string(call.id)}});
            context.publish_message(tool);
            context.history.push_back(std::move(tool));
        }
    }
}

}  // namespace velk::agents::openrouter
