// What the daemon reads from agent output and writes to agents: conversation ids, usage,
// permission requests and answers, credential failures, login prompts, dev-server addresses,
// command lines and turn payloads.
#include <gtest/gtest.h>

#include "daemon/agents/agent_auth.hpp"
#include "daemon/agents/agent_json.hpp"
#include "daemon/agents/agent_login.hpp"
#include "daemon/agents/conversation_usage.hpp"
#include "daemon/agents/dev_urls.hpp"
#include "daemon/agents/permissions.hpp"
#include "daemon/agents/sdk_process.hpp"
#include "daemon/agents/sdk_streams.hpp"
#include "daemon/sessions/command_line.hpp"
#include "daemon/sessions/session.hpp"
#include "wire/json/reader.hpp"

namespace velk::agents {
namespace {

using P = wire::AgentProvider;

json::Value J(const std::string& text) { return json::parse(text); }

// An id is kept only from a line that shows the conversation can be resumed, and what counts as
// such a line differs per provider.
TEST(AgentOutput, ConversationIds) {
    struct Case {
        P provider;
        const char* line;
        std::optional<std::string> id;
    };
    // A Claude result must say is_error false outright; leaving it out is not enough. For an
    // assistant line a null error counts as none. Codex gives its id only on thread.started,
    // though turn.started carries the same field. For OpenCode a text line will do, but neither an
    // error nor a velk_result.
    const Case cases[] = {
        {P::Claude, R"({"type":"result","is_error":false,"session_id":"c1"})", "c1"},
        {P::Claude, R"({"type":"result","is_error":true,"session_id":"c1"})", std::nullopt},
        {P::Claude, R"({"type":"result","session_id":"c1"})", std::nullopt},
        {P::Claude, R"({"type":"assistant","error":null,"session_id":"c2"})", "c2"},
        {P::Claude, R"({"type":"assistant","error":"x","session_id":"c2"})", std::nullopt},
        {P::Claude, R"({"type":"system","session_id":"c3"})", std::nullopt},
        {P::Codex, R"({"type":"thread.started","thread_id":"t1"})", "t1"},
        {P::Codex, R"({"type":"turn.started","thread_id":"t1"})", std::nullopt},
        {P::OpenCode, R"({"type":"text","sessionID":"s1"})", "s1"},
        {P::OpenCode, R"({"type":"error","sessionID":"s1"})", std::nullopt},
        {P::OpenCode, R"({"type":"velk_result","sessionID":"s1"})", std::nullopt},
        {P::OpenRouter, R"({"type":"text","sessionID":"s1"})", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_provider_session_id(c.provider, J(c.line)), c.id) << c.line;
}

// One cell takes several lines in turn, so each check also shows what an earlier line left behind.
TEST(AgentOutput, UsageFolding) {
    sessions::AgentUsageCell cell;
    extract_token_usage(
        cell, P::Claude,
        J(R"({"type":"assistant","message":{"usage":{"input_tokens":10,"cache_read_input_tokens":1000,"cache_creation_input_tokens":50,"output_tokens":5}}})"));
    auto u = cell.read();
    // Input, both cache counts and output fill the context: 10 + 1000 + 50 + 5 = 1065. An
    // assistant line does not end a turn, so turns stays at 0.
    EXPECT_EQ(u.context_tokens, 1065u);
    EXPECT_EQ(u.turns, 0u);
    extract_token_usage(
        cell, P::Claude,
        J(R"({"type":"result","usage":{"input_tokens":10,"cache_read_input_tokens":1000,"cache_creation_input_tokens":50,"output_tokens":5},"modelUsage":{"a":{"contextWindow":200000},"b":{"contextWindow":1000000}}})"));
    u = cell.read();
    // Cached tokens count as input: 10 + 1000 + 50 = 1060. The result line closes the turn, and of
    // the two models' windows, 200000 and 1000000, the larger is kept.
    EXPECT_EQ(u.total_input_tokens, 1060u);
    EXPECT_EQ(u.total_output_tokens, 5u);
    EXPECT_EQ(u.turns, 1u);
    EXPECT_EQ(u.context_window, 1000000u);
    // Neither -3 nor 1.5 is a valid count, so the input total stays at 1060. The turn still
    // counts, and the window survives a line that does not mention it.
    extract_token_usage(cell, P::Claude, J(R"({"type":"result","usage":{"input_tokens":-3,"output_tokens":1.5}})"));
    u = cell.read();
    EXPECT_EQ(u.context_window, 1000000u);
    EXPECT_EQ(u.total_input_tokens, 1060u);
    EXPECT_EQ(u.turns, 2u);

    sessions::AgentUsageCell codex;
    // The event may come wrapped in "msg", as here, or bare, as in the next call.
    extract_token_usage(
        codex, P::Codex,
        J(R"({"msg":{"type":"token_count","info":{"total_token_usage":{"input_tokens":100,"output_tokens":1,"total_tokens":101},"model_context_window":5}}})"));
    extract_token_usage(
        codex, P::Codex,
        J(R"({"type":"token_count","info":{"total_token_usage":{"input_tokens":250,"output_tokens":2}}})"));
    u = codex.read();
    // Codex reports running totals, so a new figure replaces the old one: 250, not 350. Without
    // total_tokens the context is input plus output, 250 + 2 = 252. Each event counts as a turn,
    // and the window of 5 stays from the first.
    EXPECT_EQ(u.total_input_tokens, 250u);
    EXPECT_EQ(u.context_tokens, 252u);
    EXPECT_EQ(u.turns, 2u);
    EXPECT_EQ(u.context_window, 5u);

    sessions::AgentUsageCell open_code;
    extract_token_usage(
        open_code, P::OpenCode,
        J(R"({"type":"step_finish","part":{"tokens":{"input":7,"output":3,"reasoning":2,"cache":{"read":100,"write":0}}}})"));
    u = open_code.read();
    // Cache reads and writes belong to the input, 7 + 100 + 0 = 107, and reasoning to the output,
    // 3 + 2 = 5. Together they make the context of 112. No window was reported, so it stays unset
    // and does not become 0.
    EXPECT_EQ(u.total_input_tokens, 107u);
    EXPECT_EQ(u.total_output_tokens, 5u);
    EXPECT_EQ(u.context_tokens, 112u);
    EXPECT_FALSE(u.context_window);
}

// The cells are shared pointers that the line handlers update, so the order of the lines matters:
// each check reads the state left by all lines before it.
TEST(AgentOutput, StreamLinesKeepConversationAndLastError) {
    StreamCells cells;
    cells.provider = P::Claude;
    cells.resume_cell = std::make_shared<sessions::ResumeIdCell>();
    cells.last_error = std::make_shared<LastErrorSlot>();
    cells.pending = std::make_shared<PendingPermissions>();
    absorb_stdout_line(cells, R"({"type":"result","is_error":false,"session_id":"abc"})");
    EXPECT_EQ(cells.resume_cell->value(), "abc");
    // The complaint as plain text changes nothing; inside JSON it empties the cell.
    absorb_stdout_line(cells, "No conversation found with session ID: abc");
    EXPECT_EQ(cells.resume_cell->value(), "abc");
    // The line offers the new id "x" and the complaint at once. The complaint wins: the cell ends
    // up empty and does not hold "x".
    absorb_stdout_line(
        cells,
        R"({"type":"result","is_error":false,"session_id":"x","result":"No conversation found with session ID: abc"})");
    EXPECT_FALSE(cells.resume_cell->value());

    // A blank line is still passed on as an event, but it does not become the last error.
    EXPECT_EQ(absorb_stderr_line(cells, "   "), R"({"type":"stderr","data":"   "})");
    EXPECT_FALSE(cells.last_error->get());
    // The event carries the text escaped for JSON, with "é" left as it is, while the last error
    // keeps the plain text.
    EXPECT_EQ(absorb_stderr_line(cells, "a\"\tb é"), R"({"type":"stderr","data":"a\"\tb é"})");
    EXPECT_EQ(cells.last_error->get(), "a\"\tb é");
    // The cell was emptied above, so it needs an id again for the reset to be visible.
    cells.resume_cell->replace("zz");
    // On stderr the complaint counts even as plain text, unlike on stdout. The event changes its
    // type as well, so a reader can tell the reset from ordinary stderr.
    EXPECT_EQ(absorb_stderr_line(cells, "No conversation found with session ID: zz"),
              R"({"type":"velk_resume_reset","data":"No conversation found with session ID: zz"})");
    EXPECT_FALSE(cells.resume_cell->value());
    // 0xc3 opens a two-byte sequence, so on its own it is cut short.
    EXPECT_FALSE(valid_utf8("\xc3"));
    EXPECT_TRUE(valid_utf8("ok é"));
}

TEST(AgentOutput, PermissionRequestsAndAnswers) {
    PendingPermissions table;
    // This request has no tool_use_id, so it is not entered in the table.
    parse_control_request(table,
                          J(R"({"type":"control_request","request_id":"r0","request":{"subtype":"can_use_tool"}})"));
    EXPECT_TRUE(table.empty());
    parse_control_request(
        table,
        J(R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_use_id":"t1","tool_name":"Bash","input":{"z":1,"a":2},"permission_suggestions":[{"destination":"user"}]}})"));
    // The same request id again: the later request replaces the earlier one whole, so neither "t1"
    // nor its input may appear in the answer.
    parse_control_request(
        table,
        J(R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_use_id":"t2","permission_suggestions":[{"destination":"session","b":1},{"destination":"user"}]}})"));
    const auto r1 = table.find("r1");
    // An assertion, because the entry is dereferenced in the next statement.
    ASSERT_TRUE(r1);
    auto answer = sorted_compact(build_control_response("r1", *r1, std::nullopt));
    // The second request had no input, so updatedInput is an empty object. Of its two suggestions
    // only the one for the session is granted; the one with destination "user" is dropped. Sorted
    // keys make the comparison of text reliable.
    EXPECT_EQ(
        answer,
        R"({"response":{"request_id":"r1","response":{"behavior":"allow","toolUseID":"t2","updatedInput":{},"updatedPermissions":[{"b":1,"destination":"session"}]},"subtype":"success"},"type":"control_response"})");
    // A cancel from the agent withdraws the request, which leaves nothing to answer.
    parse_control_request(table, J(R"({"type":"control_cancel_request","request_id":"r1"})"));
    EXPECT_TRUE(table.empty());

    // The input covers the awkward cases: a question that gets no answer, an entry without
    // question text, and an "answers" value already present.
    PendingPermission ask{
        "t9", "AskUserQuestion",
        J(R"({"questions":[{"question":"Q1"},{"question":"Q2"},{"question":"Q3"},{"x":1}],"answers":"old"})"),
        std::nullopt};
    auto with_answers =
        sorted_compact(build_control_response("r9", ask, PermissionAnswers{{"Q1", "A1"}, {"Q3", "A3"}, {"Q7", "no"}}));
    // Answers are matched by question text. Q1 and Q3 are filled in, Q2 is left out, Q7 belongs to
    // no question and is dropped, and the old value is replaced.
    EXPECT_NE(with_answers.find(R"("updatedInput":{"answers":{"Q1":"A1","Q3":"A3"},"questions")"), std::string::npos)
        << with_answers;
    // With another tool the same kind of answers must not alter the input, so "answers" keeps its
    // old value.
    ask.tool_name = "Bash";
    auto ignored = sorted_compact(build_control_response("r9", ask, PermissionAnswers{{"Q1", "A1"}}));
    EXPECT_NE(ignored.find(R"("answers":"old")"), std::string::npos) << ignored;
}

TEST(AgentOutput, CredentialFailures) {
    // The text found is returned trimmed, ready to be shown. The phrases are matched by exact
    // case, as the next line shows.
    EXPECT_EQ(looks_like_auth_failure("  \n Invalid API key here\n "), "Invalid API key here");
    EXPECT_FALSE(looks_like_auth_failure("INVALID API KEY"));
    struct Case {
        const char* line;
        std::optional<std::string> message;
    };
    // Only JSON lines are considered, so the same complaint as plain text gives nothing. A nested
    // error.data.message goes before error.message, and a top-level message does not stand in for
    // an error.message that is no string. A 401 or 403 without usable text gets a general message
    // with the status, while 500 is no credential failure. A null api_error_status still hides
    // error_status; only its absence lets the other field count.
    const Case cases[] = {
        {R"({"type":"stderr","data":"  OAuth token has expired  "})", "OAuth token has expired"},
        {"OAuth token has expired", std::nullopt},
        {R"({"type":"error","error":{"data":{"message":"Unauthorized!"},"message":"other"}})", "Unauthorized!"},
        {R"({"type":"error","error":{"message":7},"message":"Unauthorized"})", std::nullopt},
        {R"({"type":"result","is_error":true,"api_error_status":401,"result":"Bad key"})", "Bad key"},
        {R"({"type":"result","is_error":true,"api_error_status":401,"result":"  "})",
         "provider rejected the request (HTTP 401)"},
        {R"({"type":"result","error":"authentication_failed"})", "provider rejected the credentials"},
        {R"({"type":"result","error":"authentication_failed","api_error_status":403})",
         "provider rejected the request (HTTP 403)"},
        {R"({"type":"result","api_error_status":500})", std::nullopt},
        {R"({"type":"result","api_error_status":null,"error_status":401})", std::nullopt},
        {R"({"error_status":401})", "provider rejected the request (HTTP 401)"},
    };
    for (const auto& c : cases) EXPECT_EQ(provider_error_message(c.line), c.message) << c.line;
    // The two kinds have opposite defaults: a result succeeds unless is_error is true, while a
    // velk_result must state success.
    EXPECT_TRUE(is_successful_result(R"({"type":"result"})"));
    EXPECT_FALSE(is_successful_result(R"({"type":"result","is_error":true})"));
    EXPECT_FALSE(is_successful_result(R"({"type":"velk_result"})"));
    EXPECT_TRUE(is_successful_result(R"({"type":"velk_result","success":true})"));
    EXPECT_FALSE(is_successful_result("result"));
}

TEST(AgentOutput, LoginPrompts) {
    // Further arguments after the login words do no harm.
    EXPECT_EQ(sessions::login_command_provider("claude", {"auth", "login", "--x"}), P::Claude);
    EXPECT_EQ(sessions::login_command_provider("codex", {"login"}), P::Codex);
    // The directory and the .exe ending are ignored, so only the program's bare name counts, in
    // exact case. The words must fit the program: "login" alone is enough for codex but not for
    // claude.
    EXPECT_EQ(sessions::login_command_provider("/opt/bin/opencode.exe", {"auth", "login"}), P::OpenCode);
    EXPECT_FALSE(sessions::login_command_provider("Claude", {"auth", "login"}));
    EXPECT_FALSE(sessions::login_command_provider("claude", {"login"}));
    EXPECT_FALSE(sessions::login_command_provider("opencode", {"auth"}));

    // The escapes around the address and the full stop after it must not end up in the link. The
    // code stands alone on its line, with spaces and a carriage return trimmed. The request to
    // paste a code sets needs_code.
    auto p =
        scan_login_prompt("Open \x1b[4mhttps://a.test/oauth/authorize?x=1\x1b[0m.\r\n  WXYZ-1234 \r\nPaste code here");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->url, "https://a.test/oauth/authorize?x=1");
    EXPECT_EQ(p->user_code, "WXYZ-1234");
    EXPECT_TRUE(p->needs_code);
    // With two addresses the later one is taken, and each trailing comma is dropped.
    p = scan_login_prompt("https://a.test/device, then https://b.test/activate,");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->url, "https://b.test/activate");
    EXPECT_FALSE(p->user_code);
    EXPECT_FALSE(p->needs_code);
    // Neither a plain address nor a line shaped like a code makes a login prompt by itself.
    EXPECT_FALSE(scan_login_prompt("https://a.test/plain\nABCD-EFGH\n"));
    // Here the address does count, but a code in the middle of a sentence is not taken as the
    // user's code.
    p = scan_login_prompt("https://a.test/device\nenter abcd-efgh or ABCD-EFGH now\n");
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->user_code);
}

TEST(AgentOutput, DevServerAddresses) {
    using Found = std::optional<std::pair<std::string, std::uint16_t>>;
    // The escapes cut the address into pieces, so they have to be removed before the search.
    EXPECT_EQ(find_dev_server_address("\x1b[32mhttp://\x1b[1mlocalhost:\x1b[0m3000/"),
              Found(std::make_pair("localhost", 3000)));
    // 99999 does not fit a 16-bit port. Port 80 is valid but is not picked up from output,
    // although build_dev_server_info below accepts it when given.
    EXPECT_EQ(find_dev_server_address("at 0.0.0.0:99999 and localhost:80"), Found());
    EXPECT_EQ(find_dev_server_address("listening on [::1]:8080"), Found(std::make_pair("[::1]", 8080)));
    // The parts of a numeric address are not checked for range; the host is returned as printed.
    EXPECT_EQ(find_dev_server_address("999.1.1.1:4000"), Found(std::make_pair("999.1.1.1", 4000)));
    // A long coloured chunk: every escape goes, and the address split by them is found.
    std::string coloured;
    // Each round adds an escape of 5 bytes and 3 of text, so the chunk is 40000 bytes long. The
    // last digit runs from 0 to 7, which gives the codes 30 to 37.
    for (int i = 0; i < 5000; ++i) coloured += "\x1b[3" + std::to_string(i % 8) + "mok ";
    EXPECT_EQ(find_dev_server_address(coloured + "http://local\x1b[1mhost:\x1b[0m5173"),
              Found(std::make_pair("localhost", 5173)));
    // The digits inside the escapes must not be taken for an address either.
    EXPECT_EQ(find_dev_server_address(coloured), Found());

    EXPECT_TRUE(is_tailscale_address("100.101.1.2"));
    EXPECT_FALSE(is_tailscale_address("100.200.1.2"));
    EXPECT_TRUE(is_skipped_lan_address("172.17.0.1"));
    EXPECT_TRUE(is_skipped_lan_address("10.42.0.5"));
    EXPECT_FALSE(is_skipped_lan_address("192.168.1.20"));

    auto info = build_dev_server_info(
        "0.0.0.0", 5173, {"10.42.0.5", "100.101.1.2", "100.200.1.2", "127.0.0.1", "192.168.1.20"}, std::nullopt);
    EXPECT_EQ(info.bound_host, "0.0.0.0");
    // An assertion, since the entries are read by index below.
    ASSERT_EQ(info.urls.size(), 4u);
    EXPECT_EQ(info.urls[0].url, "http://100.101.1.2:5173");
    EXPECT_EQ(info.urls[0].kind, wire::DevServerUrlKind::Tailnet);
    EXPECT_EQ(info.urls[1].url, "http://100.200.1.2:5173");
    EXPECT_EQ(info.urls[2].url, "http://192.168.1.20:5173");
    EXPECT_EQ(info.urls[3].url, "http://localhost:5173");
    // Given a host name for the tailnet, the link uses it in place of 100.101.1.2. The port is
    // written out even where 80 is the default for http.
    auto named = build_dev_server_info("localhost", 80, {"100.101.1.2"}, std::string("box.tail.net"));
    ASSERT_EQ(named.urls.size(), 2u);
    EXPECT_EQ(named.urls[0].url, "http://box.tail.net:80");
}

// The finished address is what must be unique. The kind is no part of the comparison, so a second
// kind for the same address is lost and the order of the calls decides which one stays.
TEST(AgentOutput, DevServerUrlCandidatesAreUniqueByExactText) {
    using K = wire::DevServerUrlKind;
    struct Add {
        std::uint16_t port;
        K kind;
        std::string host;
    };
    struct Case {
        const char* what;
        std::vector<Add> adds;
        std::vector<std::pair<K, std::string>> expected;
    };
    const std::vector<Case> cases{
        {"first candidate", {{5173, K::Localhost, "localhost"}}, {{K::Localhost, "http://localhost:5173"}}},
        {"same address, other kind: the first keeps its kind",
         {{5173, K::Lan, "192.168.1.20"}, {5173, K::Tailnet, "192.168.1.20"}},
         {{K::Lan, "http://192.168.1.20:5173"}}},
        {"hosts differing in case are different addresses",
         {{8080, K::Tailnet, "Box.tail.net"}, {8080, K::Tailnet, "box.tail.net"}},
         {{K::Tailnet, "http://Box.tail.net:8080"}, {K::Tailnet, "http://box.tail.net:8080"}}},
        {"port 80 is written out", {{80, K::Localhost, "localhost"}}, {{K::Localhost, "http://localhost:80"}}},
        {"other port, same host",
         {{3000, K::Lan, "10.0.0.5"}, {3001, K::Lan, "10.0.0.5"}},
         {{K::Lan, "http://10.0.0.5:3000"}, {K::Lan, "http://10.0.0.5:3001"}}},
    };
    for (const auto& c : cases) {
        // A new list for each case, because add_dev_server_url compares with what the list already
        // holds.
        std::vector<wire::DevServerUrl> urls;
        for (const auto& a : c.adds) add_dev_server_url(a.port, urls, a.kind, a.host);
        std::vector<std::pair<K, std::string>> got;
        for (const auto& u : urls) got.emplace_back(u.kind, u.url);
        // Compares order as well as content: candidates stay in the order they were added.
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST(AgentOutput, CommandLinesAndTurnPayloads) {
    using V = std::vector<std::string>;
    // The caller's own arguments come last, after the resume pair.
    EXPECT_EQ(sdk_arguments(P::Claude, std::string("abc"), {"--model", "x"}),
              (V{"--print", "--verbose", "--input-format", "stream-json", "--output-format", "stream-json",
                 "--include-partial-messages", "--resume", "abc", "--model", "x"}));
    EXPECT_EQ(sdk_arguments(P::Codex, std::nullopt, {}), (V{"exec", "--json", "--skip-git-repo-check", "-"}));
    // For Codex resume is a subcommand, so it and the id follow exec directly. The "-" that makes
    // it read the prompt from standard input stays last, even after the caller's arguments.
    EXPECT_EQ(sdk_arguments(P::Codex, std::string("t1"), {"--y"}),
              (V{"exec", "resume", "t1", "--json", "--skip-git-repo-check", "--y", "-"}));
    // An empty id is still an id: only a missing one leaves out the session option.
    EXPECT_EQ(sdk_arguments(P::OpenCode, std::string(""), {}),
              (V{"run", "--session", "", "--format", "json", "--thinking"}));
    // Both spellings of the option count, but in the first the value must follow directly, and
    // "stdio" is matched by exact case.
    EXPECT_TRUE(uses_stdio_permission_prompt({"--permission-prompt-tool", "stdio"}));
    EXPECT_TRUE(uses_stdio_permission_prompt({"--permission-prompt-tool=stdio"}));
    EXPECT_FALSE(uses_stdio_permission_prompt({"--permission-prompt-tool", "x", "stdio"}));
    EXPECT_FALSE(uses_stdio_permission_prompt({"--permission-prompt-tool", "STDIO"}));

    // A Claude turn is one JSON object on a line of its own, closed by a newline.
    EXPECT_EQ(
        turn_payload(P::Claude, "hi"),
        "{\"message\":{\"content\":[{\"text\":\"hi\",\"type\":\"text\"}],\"role\":\"user\"},\"type\":\"user\"}\n");
    // A newline inside the text has to be escaped, or it would split the message into two lines.
    EXPECT_EQ(turn_payload(P::Claude, "a\nb\"\\\t é"),
              "{\"message\":{\"content\":[{\"text\":\"a\\nb\\\"\\\\\\t "
              "é\",\"type\":\"text\"}],\"role\":\"user\"},\"type\":\"user\"}\n");
    // Codex gets the bare text and a newline, even when the text is empty; OpenCode gets the text
    // unchanged, with nothing added.
    EXPECT_EQ(turn_payload(P::Codex, ""), "\n");
    EXPECT_EQ(turn_payload(P::OpenCode, "a\nb"), "a\nb");
    // Two calls in a row must differ, so an id cannot rest on a coarse clock alone.
    auto first = new_sdk_workload_id();
    auto second = new_sdk_workload_id();
    EXPECT_TRUE(first.starts_with("sdk-"));
    EXPECT_NE(first, second);
}

}  // namespace
}  // namespace velk::agents
