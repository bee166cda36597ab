// The streamed answer of one OpenRouter request: server-sent events, tool-call pieces, usage and
// the errors of a failed exchange, against a local stand-in of the API.
#include <gtest/gtest.h>

#include <mutex>

#include "daemon/agents/openrouter/openrouter_request.hpp"
#include "support/stub_http_server.hpp"
#include "util/error.hpp"
#include "util/http.hpp"

namespace velk::agents::openrouter {
namespace {

using test::sse_event;
using test::StubHttpServer;
using test::StubResponse;

struct Recorder {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> usage;
    OpenRouterContext context() {
        OpenRouterContext c;
        c.api_key = " key ";
        c.publish = [this](std::string line) {
            std::lock_guard lock(mutex);
            lines.push_back(std::move(line));
        };
        c.record_usage = [this](const json::Value& v) { usage.push_back(to_sorted_text(v)); };
        return c;
    }
};

std::string chunk(const std::string& delta) { return R"({"choices":[{"delta":)" + delta + "}]}"; }

TEST(SseReader, EventsPayloadsAndToolCallPieces) {
    Recorder rec;
    auto context = rec.context();
    SseReader reader(context);
    // Pieces split mid-event and mid-character; comments, other fields and "data:" without its
    // blank are ignored; [DONE] does not end the stream.
    std::string body =
        ": keep-alive\n\n" + sse_event(chunk(R"({"content":"Hé"})")) +
        "event: x\ndata:" + chunk(R"({"content":"ignored"})") + "\n\n" + sse_event("[DONE]") +
        "data: " + chunk(R"({"reasoning":"think"})") + "\r\ndata: " + chunk(R"({"content":""})") + "\r\n\n" +
        sse_event(chunk(R"({"tool_calls":[{"index":1,"id":"b","function":{"name":"read_","arguments":"{\"pa"}}]})")) +
        sse_event(chunk(
            R"({"tool_calls":[{"id":"a","function":{"name":"list_dir"}},{"index":1,"function":{"name":"file","arguments":"th\":\"x\"}"}}]})")) +
        sse_event(R"({"choices":[{"delta":{"content":"!"}}],"usage":{"prompt_tokens":7,"completion_tokens":-1}})") +
        sse_event(R"({"usage":null})") + "data: " + chunk(R"({"content":"unclosed"})") + "\n";
    for (std::size_t i = 0; i < body.size(); i += 5) reader.feed(body.substr(i, 5));
    StreamedReply reply = reader.take_reply();
    EXPECT_EQ(reply.text, "Hé!");
    ASSERT_EQ(reply.tool_calls.size(), 2u);
    EXPECT_EQ(reply.tool_calls[0].id, "a");
    EXPECT_EQ(reply.tool_calls[0].name, "list_dir");
    EXPECT_EQ(reply.tool_calls[1].name, "read_file");
    EXPECT_EQ(reply.tool_calls[1].arguments, R"({"path":"x"})");
    std::vector<std::string> expected = {
        R"({"part":{"text":"Hé"},"type":"text"})", R"({"part":{"text":"think"},"type":"reasoning"})",
        R"({"part":{"text":"!"},"type":"text"})",
        R"({"part":{"tokens":{"cache":{"read":0,"write":0},"input":7,"output":0,"reasoning":0}},"type":"step_finish"})",
        R"({"part":{"tokens":{"cache":{"read":0,"write":0},"input":0,"output":0,"reasoning":0}},"type":"step_finish"})"};
    EXPECT_EQ(rec.lines, expected);
    EXPECT_EQ(rec.usage.size(), 2u);
}

TEST(SseReader, BadPayloadsFailTheRequest) {
    Recorder rec;
    auto context = rec.context();
    struct Case {
        std::string event;
        std::string message_start;
    } cases[] = {
        {sse_event("{nope"), "invalid OpenRouter SSE data: "},
        {sse_event(R"({"error":{"message":"overloaded"}})"), "OpenRouter provider error: overloaded"},
    };
    for (const auto& c : cases) {
        SseReader reader(context);
        try {
            reader.feed(c.event);
            ADD_FAILURE() << c.event;
        } catch (const Error& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(c.message_start)) << e.what();
        }
    }
}

TEST(OpenRouterRequest, ToolsFollowThePermissionModeAndTeam) {
    auto names = [](const json::Value& tools) {
        std::string out;
        for (const auto& t : tools.as_array()) out += t.find("function")->find("name")->as_string() + ",";
        return out;
    };
    EXPECT_EQ(names(openrouter_tool_schema(Permission::plan, false)), "list_dir,read_file,");
    EXPECT_EQ(names(openrouter_tool_schema(Permission::accept_edits, false)), "list_dir,read_file,write_file,");
    EXPECT_EQ(names(openrouter_tool_schema(Permission::automatic, true)),
              "list_dir,read_file,write_file,run_command,velk_team,");
    EXPECT_EQ(
        to_sorted_text(openrouter_tool_schema(Permission::plan, false).as_array()[0]),
        R"({"function":{"description":"List entries in a workspace-relative directory.","name":"list_dir",)"
        R"("parameters":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}},"type":"function"})");
    EXPECT_EQ(completions_url("http://h/api/v1//"), "http://h/api/v1/chat/completions");
}

TEST(OpenRouterRequest, PostsTheConversationAndReportsFailedExchanges) {
    struct Case {
        int status;
        std::string body;
        std::string error;
    } cases[] = {
        {401, R"({"error":{"message":"No auth credentials found"}})", "OpenRouter HTTP 401: No auth credentials found"},
        {502, " upstream down\n", "OpenRouter HTTP 502: upstream down"},
        {429, R"({"error":{"code":429}})", R"(OpenRouter HTTP 429: {"error":{"code":429}})"},
    };
    for (const auto& c : cases) {
        StubHttpServer server([&](const auto&) {
            StubResponse r;
            r.status = c.status;
            r.pieces = {c.body};
            return r;
        });
        Recorder rec;
        auto context = rec.context();
        context.base_url = server.base_url() + "/api/v1/";
        context.model = "m1";
        context.history.push_back(sorted_object({{"role", str("user")}, {"content", str("hi")}}));
        CancelSignal cancel;
        try {
            send_openrouter_request(http::build_http_client().build(), context, cancel);
            ADD_FAILURE() << c.status;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), c.error);
        }
        auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, "/api/v1/chat/completions");
        EXPECT_EQ(requests[0].headers["authorization"], "Bearer  key ");
        EXPECT_EQ(requests[0].headers["x-openrouter-title"], "Velk");
        EXPECT_TRUE(requests[0].body.starts_with(
            R"({"messages":[{"content":"hi","role":"user"}],"model":"m1","stream":true,"tool_choice":"auto","tools":[)"))
            << requests[0].body;
    }

    Recorder rec;
    auto context = rec.context();
    context.base_url = "http://127.0.0.1:1";
    CancelSignal cancel;
    try {
        send_openrouter_request(http::build_http_client().build(), context, cancel);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "sending OpenRouter request");
    }
}

}  // namespace
}  // namespace velk::agents::openrouter
