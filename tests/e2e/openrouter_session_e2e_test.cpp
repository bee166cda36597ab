// A structured session of the OpenRouter kind on a real velkd, against a local stand-in of the
// chat-completions API: a turn with tool calls in the session's workspace, escapes refused, the
// conversation carried to the next turn's backend, and the round limit.
#include <gtest/gtest.h>

#include <fstream>

#include "support/daemon_fixture.hpp"
#include "support/stub_http_server.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "wire/json/reader.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using namespace std::chrono_literals;

// Puts a backslash before each quote and backslash, so JSON text can sit inside a JSON string:
// {"path":"."} becomes {\"path\":\".\"}. Other characters pass unchanged, so callers hand it text
// without newlines or control characters.
std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// Builds one streamed event that holds all the calls, each pair being a tool name and its
// arguments. The arguments travel as a string of JSON, not as an object, hence escaped(). Ids
// restart at "call0" in every reply, and the test looks for that id in the next turn's history.
std::string tool_calls(const std::vector<std::pair<std::string, std::string>>& calls) {
    std::string items;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (i) items += ",";
        items += R"({"index":)" + std::to_string(i) + R"(,"id":"call)" + std::to_string(i) +
                 R"(","function":{"name":")" + calls[i].first + R"(","arguments":")" + escaped(calls[i].second) +
                 R"("}})";
    }
    return sse_event(R"({"choices":[{"delta":{"tool_calls":[)" + items + "]}}]}");
}

// The stand-in model: "explore" calls the workspace tools once, then answers; "loop" calls a
// tool in every round; anything else is answered at once.
StubResponse model(const StubRequest& req) {
    StubResponse r;
    r.content_type = "text/event-stream";
    auto body = json::parse(req.body);
    const auto& messages = body.find("messages")->as_array();
    // Each user message overwrites the one before, so the newest turn picks the branch even though
    // the history still holds "explore".
    std::string last_user;
    for (const auto& m : messages) {
        if (m.find("role")->as_string() == "user") last_user = m.find("content")->as_string();
    }
    // A trailing tool message means the results of the last round have just come back. Without
    // this check "explore" would ask for its tools again in every round and never reach an answer.
    bool after_tools = messages.back().find("role")->as_string() == "tool";
    if (last_user == "loop") {
        // Tool results make no difference here, so the turn can only be ended by the session's own
        // limit.
        r.pieces = {tool_calls({{"list_dir", R"({"path":"."})"}})};
    } else if (last_user == "explore" && !after_tools) {
        // The order matters: the write comes first so that the read, the listing and the command
        // find the file. The last two calls leave the workspace, one through ".." and one through
        // the symlink the test creates. The test picks results by these positions, 0 to 5.
        r.pieces = {sse_event(R"({"choices":[{"delta":{"content":"Let me look."}}]})"),
                    tool_calls({{"write_file", R"({"path":"notes/a.txt","content":"hello"})"},
                                {"read_file", R"({"path":"notes/a.txt"})"},
                                {"list_dir", R"({"path":"notes"})"},
                                {"run_command", R"({"command":"cat notes/a.txt; echo; pwd"})"},
                                {"read_file", R"({"path":"../outside.txt"})"},
                                {"read_file", R"({"path":"escape/outside.txt"})"}}),
                    sse_event(R"({"usage":{"prompt_tokens":12,"completion_tokens":4}})"), sse_event("[DONE]")};
    } else {
        r.pieces = {sse_event(R"({"choices":[{"delta":{"content":"Answer to )" + escaped(last_user) + R"("}}]})"),
                    sse_event("[DONE]")};
    }
    return r;
}

// Output frames may carry several lines back to back: split them into JSON objects.
std::vector<std::string> split_objects(const std::string& bytes) {
    std::vector<std::string> out;
    // Braces count only outside strings: in {"a":"}"}{"b":1} the quoted brace is passed over, so
    // the first object ends at index 8 and the second starts at 9. Bytes between objects are
    // dropped, and so is an object left open at the end, since no state is kept between calls.
    int depth = 0;
    bool in_string = false, escape = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (in_string) {
            if (escape)
                escape = false;
            else if (c == '\\')
                escape = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"')
            in_string = true;
        else if (c == '{') {
            if (depth++ == 0) start = i;
        } else if (c == '}' && --depth == 0) {
            out.push_back(bytes.substr(start, i - start + 1));
        }
    }
    return out;
}

// Drives sessions over one connection. For a turn the order is new_session(), take(),
// send_input(), then lines_until_result().
class OpenRouterClient {
public:
    OpenRouterClient(int port) : client_(port, kTestToken, "openrouter") {}

    // Every message on the way is decoded strictly: one the codec cannot read fails the test
    // instead of being passed over.
    template <typename T>
    std::optional<T> next() {
        return client_.next<T>({}, 60s);
    }

    void send_input(const Uuid& session, const std::string& input) {
        cm::SendInput m;
        m.session_id = session;
        m.input = input;
        client_.send(m);
    }
    Uuid new_session(const fs::path& workspace, std::optional<std::vector<std::string>> arguments) {
        cm::NewSession m;
        m.working_dir = workspace.string();
        m.mode = wire::SessionMode::Sdk;
        m.provider = wire::AgentProvider::OpenRouter;
        m.arguments = std::move(arguments);
        client_.send(m);
        auto created = next<sm::SessionCreated>();
        EXPECT_TRUE(created) << "no session_created";
        // An ASSERT cannot be used in a function that returns a value, so failure is reported as a
        // nil id, which the caller must check before going on.
        return created ? created->session.id : Uuid::nil();
    }

    // Subscribes to the session's output and claims it, so this connection may send turns.
    void take(const Uuid& session) {
        client_.send(cm::SubscribeOutput{session, 0});
        cm::ClaimSession claim;
        claim.session_id = session;
        claim.force = true;
        client_.send(claim);
        // Updates about other sessions, or from before the claim took effect, may arrive first; up
        // to 20 are read until one shows this session with a claim id.
        for (int i = 0; i < 20; ++i) {
            auto updated = next<sm::SessionUpdated>();
            ASSERT_TRUE(updated);
            if (updated->session.id == session && updated->session.claim_id) return;
        }
        FAIL() << "session " << session.to_string() << " was not claimed";
    }

    // Output lines of `session` up to and including the next "velk_result" line.
    std::vector<std::string> lines_until_result(const Uuid& id) {
        const std::string session = id.to_string();
        std::vector<std::string> lines;
        const auto until = std::chrono::steady_clock::now() + 90s;
        while (std::chrono::steady_clock::now() < until) {
            // Output comes in binary frames. The short wait lets the loop check its deadline
            // again; once that has passed, the lines gathered so far are returned, perhaps none,
            // so callers check for an empty result before using back().
            auto f = client_.frames().next([](const WsFrame& f) { return f.binary; }, 5s);
            if (!f) continue;
            auto frame = parse_output_frame(*f);
            // Frames of other sessions are skipped. The test needs this: it never reads the output
            // of its "and then?" turn, which may still arrive while it waits for the loop session.
            if (!frame || frame->session_id != session) continue;
            bool done = false;
            for (auto& line : split_objects(frame->bytes)) {
                done = line.find(R"("type":"velk_result")") != std::string::npos;
                lines.push_back(std::move(line));
            }
            if (done) break;
        }
        return lines;
    }

    TypedClient client_;
};

std::string line_of_type(const std::vector<std::string>& lines, const std::string& type, int nth = 0) {
    for (const auto& l : lines) {
        // The count drops only on a line of the right type, so nth = 2 returns the third match.
        // With too few matches the result is empty, and a find() on it fails the caller's check.
        if (l.find(R"("type":")" + type + "\"") != std::string::npos && nth-- == 0) return l;
    }
    return {};
}

class OpenRouterSessionE2e : public DaemonTest {};

TEST_F(OpenRouterSessionE2e, RunsToolTurnsInTheWorkspace) {
    StubHttpServer server(model);
    const fs::path workspace = dir.path() / "workspace";
    fs::create_directories(workspace);
    // The file really exists, so a refused read cannot be explained by a missing file.
    std::ofstream(dir.path() / "outside.txt") << "secret";
    // The link points at the workspace's parent, so "escape/outside.txt" leaves the workspace
    // without any ".." in the path.
    fs::create_symlink(dir.path(), workspace / "escape");

    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\n";
    options.env = {{"OPENROUTER_API_KEY", "sk-e2e"}, {"OPENROUTER_BASE_URL", server.base_url() + "/api/v1"}};
    start_daemon(options, "install");

    {
        OpenRouterClient c(daemon->port());
        const Uuid session = c.new_session(workspace, std::vector<std::string>{"--model", "stub/model"});
        ASSERT_FALSE(session.is_nil()) << daemon->stderr_text();
        c.take(session);
        c.send_input(session, "explore");
        auto lines = c.lines_until_result(session);
        ASSERT_FALSE(lines.empty()) << daemon->stderr_text();
        EXPECT_EQ(lines.front(), R"({"type":"step_start"})");
        // The summary is the text of the final reply, not the "Let me look." sent before the tools
        // ran.
        EXPECT_EQ(lines.back(), R"({"success":true,"summary":"Answer to explore","type":"velk_result"})")
            << daemon->stderr_text();
        // Keys are expected in alphabetical order, "content" before "path", though the model sent
        // them the other way round. The 5 bytes are "hello".
        EXPECT_EQ(
            line_of_type(lines, "tool_use", 0),
            R"({"part":{"id":"call0","state":{"input":{"content":"hello","path":"notes/a.txt"},"output":"wrote 5 bytes","status":"completed"},"tool":"write_file"},"type":"tool_use"})");
        EXPECT_NE(line_of_type(lines, "tool_use", 1).find(R"("output":"hello","status":"completed")"),
                  std::string::npos);
        EXPECT_NE(line_of_type(lines, "tool_use", 2).find(R"("output":"a.txt","status":"completed")"),
                  std::string::npos);
        // The raw string's \n is a backslash and an n, as the output is itself JSON. The path is
        // canonical because pwd may print the resolved directory when the temporary one is reached
        // through a symlink.
        EXPECT_NE(line_of_type(lines, "tool_use", 3).find(R"("output":"hello\n)" + fs::canonical(workspace).string()),
                  std::string::npos)
            << line_of_type(lines, "tool_use", 3);
        for (int escape : {4, 5}) {
            EXPECT_NE(line_of_type(lines, "tool_use", escape)
                          .find(R"("output":"path traversal is not allowed","status":"error")"),
                      std::string::npos)
                << line_of_type(lines, "tool_use", escape);
        }
        // Only the reply with the tool calls reports usage, so these are its 12 and 4 tokens.
        EXPECT_NE(line_of_type(lines, "step_finish").find(R"("input":12,"output":4)"), std::string::npos);

        // The next turn runs on a new backend, which rebuilds the conversation from the
        // session's output lines.
        auto asked = server.requests().size();
        c.send_input(session, "and then?");
        ASSERT_TRUE(wait_until([&] { return server.requests().size() > asked; }, 60s)) << daemon->stderr_text();
        auto last = json::parse(server.requests().back().body);
        const auto& messages = last.find("messages")->as_array();
        // The tool results sit at indexes 2 to 7, so 2 answers "call0" and 9 is the new input. The
        // ASSERT also guards the indexing that follows.
        ASSERT_EQ(messages.size(), 10u);  // user, assistant, six tools, assistant, new user
        EXPECT_EQ(messages[0].find("content")->as_string(), "explore");
        EXPECT_EQ(messages[2].find("tool_call_id")->as_string(), "call0");
        EXPECT_EQ(messages[9].find("content")->as_string(), "and then?");

        // A tool-calling model is stopped at the round limit.
        const Uuid loop_id = c.new_session(workspace, std::nullopt);
        ASSERT_FALSE(loop_id.is_nil());
        c.take(loop_id);
        c.send_input(loop_id, "loop");
        auto loop_lines = c.lines_until_result(loop_id);
        ASSERT_FALSE(loop_lines.empty());
        EXPECT_EQ(loop_lines.back(),
                  R"({"error":"OpenRouter exceeded 24 tool rounds","success":false,"type":"velk_result"})");
    }
    // Reads the disk itself, so the write is proven by the file and not just by the tool's
    // reported output.
    std::ifstream written(workspace / "notes" / "a.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "hello");
}

}  // namespace
}  // namespace velk::test
