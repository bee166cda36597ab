// Whole OpenRouter turns against a local stand-in of the API: tool rounds, the round limit, a
// conversation rebuilt from the published lines, and a turn cancelled while its answer streams.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "daemon/agents/openrouter/openrouter_backend.hpp"
#include "support/stub_http_server.hpp"
#include "support/test_support.hpp"
#include "wire/json/reader.hpp"

namespace velk::agents::openrouter {
namespace {

namespace fs = std::filesystem;
using test::sse_event;
using test::StubHttpServer;
using test::StubResponse;

std::string tool_call(int index, const std::string& id, const std::string& name, const std::string& arguments) {
    std::string quoted;
    for (char c : arguments) {
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    return sse_event(R"({"choices":[{"delta":{"tool_calls":[{"index":)" + std::to_string(index) + R"(,"id":")" + id +
                     R"(","function":{"name":")" + name + R"(","arguments":")" + quoted + R"("}}]}}]})");
}

std::string text_piece(const std::string& text) {
    return sse_event(R"({"choices":[{"delta":{"content":")" + text + R"("}}]})");
}

struct TurnRun {
    std::mutex mutex;
    std::condition_variable done_cv;
    std::vector<std::string> lines;
    std::optional<std::optional<std::int32_t>> done;

    OpenRouterLaunch launch(const fs::path& dir, const std::string& base_url) {
        OpenRouterLaunch l;
        l.working_dir = dir.string();
        l.extra_args = {"--model", "test/model", "--model", "other"};
        l.env = {{"OPENROUTER_API_KEY", "sk-test"}, {"OPENROUTER_BASE_URL", base_url}};
        l.publish = [this](std::string line) {
            std::lock_guard lock(mutex);
            lines.push_back(std::move(line));
        };
        l.on_complete = [this](std::optional<std::int32_t> code) {
            std::lock_guard lock(mutex);
            done = code;
            done_cv.notify_all();
        };
        return l;
    }
    std::optional<std::int32_t> wait() {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(done_cv.wait_for(lock, std::chrono::seconds(60), [&] { return done.has_value(); }));
        return done.value_or(std::nullopt);
    }
    std::vector<std::string> types() {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& l : lines) {
            auto v = json::parse(l);
            std::string t = v.find("type")->as_string();
            if (t == "openrouter_message") t += ":" + v.find("message")->find("role")->as_string();
            out.push_back(t);
        }
        return out;
    }
};

TEST(OpenRouterTurn, RunsToolRoundsAndRebuildsTheConversationNextTurn) {
    test::TempDir dir;
    std::ofstream(dir.path() / "notes.txt") << "alpha";
    std::atomic<int> calls{0};
    StubHttpServer server([&](const test::StubRequest&) {
        StubResponse r;
        r.content_type = "text/event-stream";
        int n = calls++;
        if (n == 0) {
            r.pieces = {text_piece("Looking"),
                        tool_call(0, "c1", "read_file", R"({"path":"notes.txt"})"),
                        tool_call(1, "c2", "write_file", R"({"path":"out/result.txt","content":"beta"})"),
                        tool_call(2, "c3", "run_command", R"({"command":"cat out/result.txt"})"),
                        tool_call(3, "c4", "list_dir", R"({"path":""})"),
                        sse_event(R"({"usage":{"prompt_tokens":10,"completion_tokens":5}})"),
                        sse_event("[DONE]")};
        } else {
            r.pieces = {text_piece("Done"), sse_event("[DONE]")};
        }
        return r;
    });

    TurnRun first;
    auto backend = OpenRouterBackend::start(first.launch(dir.path(), server.base_url()));
    ASSERT_TRUE(backend->deliver("do it"));
    EXPECT_EQ(first.wait(), std::optional<std::int32_t>(0));
    EXPECT_TRUE(backend->exited());
    std::vector<std::string> expected = {"step_start",
                                         "openrouter_message:user",
                                         "text",
                                         "step_finish",
                                         "openrouter_message:assistant",
                                         "tool_use",
                                         "openrouter_message:tool",
                                         "tool_use",
                                         "openrouter_message:tool",
                                         "tool_use",
                                         "openrouter_message:tool",
                                         "tool_use",
                                         "openrouter_message:tool",
                                         "text",
                                         "openrouter_message:assistant",
                                         "velk_result"};
    EXPECT_EQ(first.types(), expected);
    std::ifstream written(dir.path() / "out" / "result.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "beta");
    EXPECT_EQ(
        first.lines[5],
        R"({"part":{"id":"c1","state":{"input":{"path":"notes.txt"},"output":"alpha","status":"completed"},"tool":"read_file"},"type":"tool_use"})");
    EXPECT_EQ(first.lines[10],
              R"({"message":{"content":"beta","role":"tool","tool_call_id":"c3"},"type":"openrouter_message"})");
    EXPECT_EQ(
        first.lines[12],
        R"({"message":{"content":"notes.txt\nout","role":"tool","tool_call_id":"c4"},"type":"openrouter_message"})");
    EXPECT_EQ(first.lines.back(), R"({"success":true,"summary":"Done","type":"velk_result"})");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.find(R"("model":"test/model")"), std::string::npos);
    // The second round carries the assistant's calls and every tool result.
    EXPECT_NE(
        requests[1].body.find(
            R"({"content":"Looking","role":"assistant","tool_calls":[{"function":{"arguments":"{\"path\":\"notes.txt\"}","name":"read_file"},"id":"c1","type":"function"})"),
        std::string::npos)
        << requests[1].body;

    // A new backend (as after a restart) rebuilds the conversation from the published lines.
    TurnRun second;
    auto launch = second.launch(dir.path(), server.base_url());
    launch.output_lines = first.lines;
    launch.output_lines.insert(launch.output_lines.begin(), "not json");
    auto next = OpenRouterBackend::start(std::move(launch));
    ASSERT_TRUE(next->deliver("and now?"));
    EXPECT_EQ(second.wait(), std::optional<std::int32_t>(0));
    auto body = json::parse(server.requests().at(2).body);
    const auto& messages = body.find("messages")->as_array();
    ASSERT_EQ(messages.size(), 8u);  // user, assistant, 4 tools, assistant, new user
    EXPECT_EQ(messages[0].find("content")->as_string(), "do it");
    EXPECT_EQ(messages[6].find("content")->as_string(), "Done");
    EXPECT_EQ(messages[7].find("content")->as_string(), "and now?");
}

TEST(OpenRouterTurn, StopsAtTheRoundLimit) {
    test::TempDir dir;
    StubHttpServer server([&](const test::StubRequest&) {
        StubResponse r;
        r.pieces = {tool_call(0, "c", "list_dir", R"({"path":"."})")};
        return r;
    });
    TurnRun run;
    auto backend = OpenRouterBackend::start(run.launch(dir.path(), server.base_url()));
    backend->deliver("loop");
    EXPECT_EQ(run.wait(), std::optional<std::int32_t>(1));
    EXPECT_EQ(server.requests().size(), 24u);
    auto types = run.types();
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types[types.size() - 3], "openrouter_message:tool");
    EXPECT_EQ(
        run.lines[run.lines.size() - 2],
        R"({"error":{"data":{"message":"OpenRouter exceeded 24 tool rounds"},"name":"OpenRouterError"},"type":"error"})");
    EXPECT_EQ(run.lines.back(),
              R"({"error":"OpenRouter exceeded 24 tool rounds","success":false,"type":"velk_result"})");
}

TEST(OpenRouterTurn, StartAndEndWithoutATurn) {
    test::TempDir dir;
    TurnRun run;
    auto blank = run.launch(dir.path(), "http://127.0.0.1:1");
    blank.env["OPENROUTER_API_KEY"] = "   ";
    try {
        OpenRouterBackend::start(std::move(blank));
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_STREQ(
            e.what(),
            "OpenRouter API key is not configured; set OPENROUTER_API_KEY or [openrouter].api_key in config.toml");
    }
    EXPECT_TRUE(run.lines.empty());

    auto launch = run.launch(dir.path() / "missing", "http://127.0.0.1:1");
    launch.extra_args = {"--velk-permission", "PLAN", "--model"};
    auto context = openrouter_context(launch);
    EXPECT_EQ(context.model, "openrouter/auto");
    EXPECT_EQ(context.permission, Permission::automatic);
    EXPECT_EQ(context.workspace, fs::temp_directory_path());

    // Stopping a waiting backend ends it without an exit code.
    auto backend = OpenRouterBackend::start(run.launch(dir.path(), "http://127.0.0.1:1"));
    backend->stop();
    EXPECT_EQ(run.wait(), std::nullopt);
    EXPECT_FALSE(backend->deliver("late"));
}

TEST(OpenRouterTurn, ReleasingTheBackendCancelsAStreamingRequest) {
    test::TempDir dir;
    StubHttpServer server([&](const test::StubRequest&) {
        StubResponse r;
        r.pieces = {text_piece("partial")};
        r.hold_after = true;
        return r;
    });
    TurnRun run;
    auto backend = OpenRouterBackend::start(run.launch(dir.path(), server.base_url()));
    backend->deliver("slow");
    ASSERT_TRUE(test::wait_until([&] {
        std::lock_guard lock(run.mutex);
        return run.lines.size() >= 3;
    }));
    backend.reset();
    EXPECT_EQ(run.wait(), std::optional<std::int32_t>(0));
    EXPECT_EQ(run.types(), (std::vector<std::string>{"step_start", "openrouter_message:user", "text"}));
}

}  // namespace
}  // namespace velk::agents::openrouter
