/*
 * Performs one streamed chat request: it serializes the context's model, history and permitted
 * tools, posts them, and feeds each chunk of the answer to an SseReader that assembles the reply.
 * The call returns only when the transfer is over, and cancellation is passed to the client as a
 * callback. Failures of the transport, the payload and the HTTP status are told apart, so that the
 * thrown message names the cause that matters.
 */
#include "daemon/agents/openrouter/openrouter_request.hpp"

#include "util/error.hpp"
#include "util/http.hpp"
#include "util/utf8.hpp"
#include "wire/json/reader.hpp"

namespace velk::agents::openrouter {

namespace {

constexpr const char* kReferer = "https://velk.dev";

std::string trimmed(std::string_view s) {
    auto first = s.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string_view::npos) return {};
    auto last = s.find_last_not_of(" \t\n\r\f\v");
    // Both ends are inclusive: for "  ab " first is 2 and last is 3, so 3 - 2 + 1 keeps two
    // characters.
    return std::string(s.substr(first, last - first + 1));
}

// "OpenRouter HTTP <status>: " and the service's message, else the trimmed body.
std::string status_error(long status, const std::string& body) {
    std::string text = utf8_lossy(body);
    std::string message;
    try {
        // Each lookup is guarded by a kind check, so any other shape falls back to the raw text.
        // Status 402 with {"error":{"message":"No credits"}} gives "OpenRouter HTTP 402: No
        // credits"; status 502 with the plain body "Bad gateway\n" gives "OpenRouter HTTP 502: Bad
        // gateway".
        json::Value v = json::parse(text);
        const json::Value* error = v.kind() == json::Kind::Object ? v.find("error") : nullptr;
        const json::Value* m = error && error->kind() == json::Kind::Object ? error->find("message") : nullptr;
        if (m && m->kind() == json::Kind::String)
            message = m->as_string();
        else
            message = trimmed(text);
    } catch (const std::exception&) {
        message = trimmed(text);
    }
    return "OpenRouter HTTP " + std::to_string(status) + ": " + message;
}

json::Value string_array(const std::vector<std::string>& items) {
    json::Value::Array out;
    for (const auto& i : items) out.push_back(json::Value::string(i));
    return json::Value::array(std::move(out));
}

}  // namespace

// Works on its own copy of the address: a base ending in "/v1//" gives one ending in
// "/v1/chat/completions", with no doubled slash.
std::string completions_url(std::string base_url) {
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    return base_url + "/chat/completions";
}

json::Value tool_definition(std::string name, std::string description, const std::vector<std::string>& properties,
                            const std::vector<std::string>& required) {
    std::vector<std::pair<std::string, json::Value>> props;
    // Every parameter is declared as a string, whatever its name; the required list is copied as
    // given and not checked against the properties.
    for (const auto& p : properties) props.emplace_back(p, sorted_object({{"type", str("string")}}));
    auto parameters = sorted_object({{"properties", sorted_object(std::move(props))},
                                     {"required", string_array(required)},
                                     {"type", str("object")}});
    auto function = sorted_object({{"description", json::Value::string(std::move(description))},
                                   {"name", json::Value::string(std::move(name))},
                                   {"parameters", std::move(parameters)}});
    return sorted_object({{"function", std::move(function)}, {"type", str("function")}});
}

json::Value openrouter_tool_schema(Permission permission, bool team_member) {
    // Permissions widen step by step: plan gets the two reading tools, accept_edits adds
    // write_file, and automatic adds run_command as well. Team membership is independent of them,
    // so even a plan session in a team is offered velk_team.
    json::Value::Array tools;
    tools.push_back(tool_definition("list_dir", "List entries in a workspace-relative directory.", {"path"}, {"path"}));
    tools.push_back(
        tool_definition("read_file", "Read a UTF-8 file at a workspace-relative path.", {"path"}, {"path"}));
    if (permission != Permission::plan) {
        tools.push_back(tool_definition("write_file", "Write a UTF-8 file at a workspace-relative path.",
                                        {"path", "content"}, {"path", "content"}));
    }
    if (permission == Permission::automatic) {
        tools.push_back(tool_definition(
            "run_command", "Run a shell command in the workspace. Use the velk team CLI for team coordination.",
            {"command"}, {"command"}));
    }
    if (team_member) {
        tools.push_back(tool_definition("velk_team",
                                        "Run a Velk team coordination command. Pass arguments after `velk team`, for "
                                        "example `status` or `assign --prompt ...`.",
                                        {"arguments"}, {"arguments"}));
    }
    return json::Value::array(std::move(tools));
}

std::string request_body(const OpenRouterContext& context) {
    // The full history is copied into each request, so the context keeps its own for later rounds.
    auto body = sorted_object({{"messages", json::Value::array(context.history)},
                               {"model", json::Value::string(context.model)},
                               {"stream", json::Value::boolean(true)},
                               {"tool_choice", str("auto")},
                               {"tools", openrouter_tool_schema(context.permission, context.team_member())}});
    return to_sorted_text(body);
}

StreamedReply send_openrouter_request(const http::Client& client, const OpenRouterContext& context,
                                      const CancelSignal& cancel) {
    http::Request request;
    request.method = "POST";
    request.url = completions_url(context.base_url);
    request.headers = {{"Authorization", "Bearer " + context.api_key},
                       {"HTTP-Referer", kReferer},
                       {"X-OpenRouter-Title", "Velk"},
                       {"Content-Type", "application/json"}};
    request.body = request_body(context);
    request.cancel = [&cancel] { return cancel.fired(); };

    SseReader reader(context);
    bool body_started = false;
    std::optional<Error> payload_error;
    http::Response response;
    try {
        response = client.stream(request, [&](std::string_view chunk) {
            body_started = true;
            try {
                reader.feed(chunk);
            } catch (const Error& e) {
                // The error is kept aside and false asks the client to stop, so this exception
                // does not have to pass through the client's code.
                payload_error = e;
                return false;
            }
            return true;
        });
    } catch (const Error& e) {
        // A stopped transfer may end in a client exception, so the stored payload error takes
        // precedence. Otherwise a failure before the first chunk is reported as a sending error,
        // and a later one by the last entry of its error chain.
        if (payload_error) throw *payload_error;
        if (!body_started) throw Error::with_context("sending OpenRouter request", e);
        throw Error(e.chain().back());
    }
    // Covers a stopped transfer that returns normally instead of throwing.
    if (payload_error) throw *payload_error;
    if (response.status < 200 || response.status > 299) throw Error(status_error(response.status, response.body));
    return reader.take_reply();
}

}  // namespace velk::agents::openrouter
