// A real velkd driving the stand-in agent over its JSON streams, used by clients over /ws:
// turns, streaming to several clients, permission answers, conversation ids across a restart,
// credential failures, crashes mid-turn and login prompts.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/process.hpp"
#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;

std::string json_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

class AgentsE2e : public DaemonTest {
protected:
    void SetUp() override {
        log_path_ = dir.path() / "standin.log";
        // The configured agent program is the stand-in, under the name the real one has.
        fs::create_directories(dir.path() / "bin");
        fs::create_symlink(kStandIn, dir.path() / "bin" / "claude");
        start_daemon();
    }
    void start_daemon() {
        if (daemon) return restart_daemon();
        VelkdProcess::Options options;
        options.extra_config = "token = \"" + kTestToken + "\"\nclaude_bin = \"" + (dir.path() / "bin" / "claude").string() + "\"\n";
        options.env["STANDIN_LOG"] = log_path_.string();
        DaemonTest::start_daemon(options);
    }

    std::unique_ptr<WsTestClient> connect(const std::string& name = "test") {
        return std::make_unique<WsTestClient>(daemon->port(), kTestToken, name);
    }

    // A structured session running the stand-in as `provider`; returns its id.
    std::string new_agent(WsTestClient& c, const std::string& provider, const std::string& extra_fields = "",
                          const std::string& args = "[]") {
        c.send_text(R"({"type":"new_session","working_dir":")" + json_escape(dir.path().string()) +
                    R"(","mode":"sdk","provider":")" + provider + R"(","command":")" + json_escape(kStandIn) +
                    R"(","arguments":)" + args + extra_fields + "}");
        auto created = c.next_of_type("session_created", std::chrono::seconds(60));
        EXPECT_TRUE(created) << "no session_created";
        if (!created) return {};
        return json_field(*created, "id").value_or("");
    }

    void subscribe(WsTestClient& c, const std::string& id, bool from_start = false) {
        c.send_text(R"({"type":"subscribe_output","session_id":")" + id + "\"" + (from_start ? R"(,"from_seq":0)" : "") + "}");
        ASSERT_TRUE(c.next_of_type("attached"));
    }
    void claim(WsTestClient& c, const std::string& id) {
        c.send_text(R"({"type":"claim_session","session_id":")" + id +
                    R"(","client_name":null,"reclaim_connection_ids":[],"force":false})");
        ASSERT_TRUE(c.next_of_type("session_updated"));
    }
    void send_input(WsTestClient& c, const std::string& id, const std::string& text) {
        c.send_text(R"({"type":"send_input","session_id":")" + id + R"(","input":")" + json_escape(text) + R"("})");
    }

    // The session's output as `c` receives it, up to the first agent line that contains `needle`;
    // returns that line. Neighbouring lines may travel in one output frame, so the received bytes
    // are split where one JSON line ends and the next begins.
    std::optional<std::string> frame_with(WsTestClient& c, const std::string& id, const std::string& needle,
                                          std::chrono::seconds deadline = std::chrono::seconds(30)) {
        std::string& pending = received_[&c];
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            if (auto pos = pending.find(needle); pos != std::string::npos) {
                std::size_t begin = pos;
                while (begin > 0 && !(pending[begin] == '{' && pending[begin - 1] == '}')) --begin;
                std::size_t end = pending.find("}{", pos);
                end = end == std::string::npos ? pending.size() : end + 1;
                std::string line = pending.substr(begin, end - begin);
                pending.erase(0, end);
                return line;
            }
            if (std::chrono::steady_clock::now() >= until) return std::nullopt;
            auto f = c.next([](const WsFrame& f) { return f.binary; }, std::chrono::seconds(1));
            if (!f) continue;
            auto out = parse_output_frame(*f);
            if (!out || out->session_id != id) continue;
            pending += out->bytes;
        }
    }

    std::string read_log() {
        std::ifstream in(log_path_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The chat domain's record of a chat whose agent runs in `session_id`.
    void insert_chat(const std::string& chat_id, const std::string& session_id) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((daemon->data_dir() / "data.sqlite3").c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 10000);
        const std::string sql =
            "INSERT INTO chats (id, title, provider, workspace_dir, session_id, created_at, updated_at) VALUES ('" +
            chat_id + "', 't', 'claude', '/tmp', '" + session_id + "', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')";
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
        sqlite3_free(err);
        sqlite3_close(db);
    }

    fs::path log_path_;
    std::map<WsTestClient*, std::string> received_;
};

TEST_F(AgentsE2e, TurnsStreamToEverySubscriberAndPermissionAnswersReachTheAgent) {
    auto a = connect("a");
    auto b = connect("b");
    const std::string id = new_agent(*a, "claude", "", R"(["--permission-prompt-tool","stdio"])");
    ASSERT_FALSE(id.empty());
    subscribe(*a, id);
    subscribe(*b, id);

    // Without the claim the turn is refused.
    send_input(*a, id, "hello");
    auto refused = a->next_of_type("error");
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->find("session is read-only for this connection"), std::string::npos) << *refused;

    claim(*a, id);
    send_input(*a, id, "hello");
    for (auto* c : {a.get(), b.get()}) {
        auto init = frame_with(*c, id, R"("subtype":"init")");
        ASSERT_TRUE(init);
        auto done = frame_with(*c, id, R"("result":"done: hello")");
        ASSERT_TRUE(done);
    }
    // The agent got its initialize request before the turn, once.
    EXPECT_NE(read_log().find("--permission-prompt-tool"), std::string::npos);

    // A second turn goes to the same process; one sent while a turn runs is queued behind it.
    send_input(*a, id, "again");
    ASSERT_TRUE(frame_with(*b, id, R"("result":"done: again")"));
    send_input(*a, id, "burst 300");
    send_input(*a, id, "queued");
    ASSERT_TRUE(frame_with(*b, id, R"("result":"done: burst 300")"));
    ASSERT_TRUE(frame_with(*b, id, R"("result":"done: queued")"));
    EXPECT_EQ(a->count_of_type("error"), 0u);

    send_input(*a, id, "permission");
    auto request = frame_with(*b, id, R"("type":"control_request")");
    ASSERT_TRUE(request);
    const auto rid = json_field(*request, "request_id");
    ASSERT_TRUE(rid);
    const std::string request_id = *rid;

    const std::string chat_id = "6b1f8f0e-3c1e-4a53-9f4e-1d2a3b4c5d6e";
    insert_chat(chat_id, id);
    // An unknown request id is refused and leaves the real one pending.
    b->send_text(R"({"type":"approve_chat_permissions","chat_id":")" + chat_id +
                 R"(","request_ids":["nope"],"answers":{}})");
    auto not_pending = b->next_of_type("error");
    ASSERT_TRUE(not_pending);
    EXPECT_NE(not_pending->find("permission request nope is not pending"), std::string::npos) << *not_pending;

    b->send_text(R"({"type":"approve_chat_permissions","chat_id":")" + chat_id + R"(","request_ids":[")" +
                 request_id + R"("],"answers":{}})");
    auto response = frame_with(*a, id, R"("type":"control_response")");
    ASSERT_TRUE(response);
    EXPECT_NE(response->find(R"("behavior":"allow")"), std::string::npos) << *response;
    EXPECT_NE(response->find(R"("updatedPermissions":[{"destination":"session")"), std::string::npos) << *response;
    // The agent's reaction may be published before the daemon's record of the answer: b has read
    // neither yet.
    auto answered = frame_with(*b, id, "permission allow for " + request_id);
    ASSERT_TRUE(answered);

    // Answered once: a second answer finds nothing pending.
    b->send_text(R"({"type":"approve_chat_permissions","chat_id":")" + chat_id + R"(","request_ids":[")" +
                 request_id + R"("],"answers":{}})");
    auto twice = b->next_of_type("error");
    ASSERT_TRUE(twice);
    EXPECT_NE(twice->find("is not pending"), std::string::npos) << *twice;
}

TEST_F(AgentsE2e, ConversationIdIsKeptAndResumedAfterRestart) {
    std::string conversation;
    {
        auto a = connect("a");
        const std::string id = new_agent(*a, "claude");
        subscribe(*a, id);
        claim(*a, id);
        send_input(*a, id, "remember me");
        auto init = frame_with(*a, id, R"("subtype":"init")");
        ASSERT_TRUE(init);
        auto sid = json_field(*init, "session_id");
        ASSERT_TRUE(sid);
        conversation = *sid;
        ASSERT_TRUE(frame_with(*a, id, R"("result":"done: remember me")"));
        // The agent crashes mid-turn: the next turn starts it again on the same conversation.
        send_input(*a, id, "crash");
        ASSERT_TRUE(frame_with(*a, id, "stand-in agent crashed mid-turn"));
        // The end of the agent process ends the subscription; the client follows the next one.
        ASSERT_TRUE(a->next_of_type("session_completed"));
        subscribe(*a, id);
        send_input(*a, id, "after crash");
        auto resumed = frame_with(*a, id, R"("resumed":true)");
        ASSERT_TRUE(resumed);
        EXPECT_EQ(json_field(*resumed, "session_id"), conversation);
        ASSERT_TRUE(frame_with(*a, id, R"("result":"done: after crash")"));
    }
    ASSERT_TRUE(daemon->stop());
    start_daemon();

    auto a = connect("a");
    const std::string id = new_agent(*a, "claude", R"(,"resume_id":")" + conversation + "\"");
    subscribe(*a, id);
    claim(*a, id);
    send_input(*a, id, "still there?");
    auto init = frame_with(*a, id, R"("subtype":"init")");
    ASSERT_TRUE(init);
    EXPECT_EQ(json_field(*init, "session_id"), conversation);
    EXPECT_NE(init->find(R"("resumed":true)"), std::string::npos);
    ASSERT_TRUE(frame_with(*a, id, R"("result":"done: still there?")"));
    EXPECT_NE(read_log().find("\"--resume\", \"" + conversation + "\""), std::string::npos) << read_log();
}

TEST_F(AgentsE2e, CredentialFailuresAreRaisedOncePerEpisode) {
    auto a = connect("a");
    const std::string id = new_agent(*a, "claude");
    subscribe(*a, id);
    claim(*a, id);
    send_input(*a, id, "auth-fail");
    auto raised = a->next_of_type("agent_auth_required");
    ASSERT_TRUE(raised);
    EXPECT_EQ(json_field(*raised, "detail"), "Invalid API key · Please run /login");
    EXPECT_EQ(json_field(*raised, "provider"), "claude");

    // Still failing: no second message until a turn succeeds.
    send_input(*a, id, "stderr-auth");
    ASSERT_TRUE(frame_with(*a, id, "OAuth token has expired"));
    send_input(*a, id, "fine");
    ASSERT_TRUE(frame_with(*a, id, R"("result":"done: fine")"));
    EXPECT_EQ(a->count_of_type("agent_auth_required"), 0u);

    send_input(*a, id, "stderr-auth");
    auto again = a->next_of_type("agent_auth_required");
    ASSERT_TRUE(again);
    EXPECT_EQ(json_field(*again, "detail"), "OAuth token has expired. Please obtain a new token.");
}

TEST_F(AgentsE2e, CodexAndOpencodeTurnsRunOneProcessEach) {
    auto a = connect("a");
    for (const std::string provider : {"codex", "open_code"}) {
        const std::string id = new_agent(*a, provider);
        subscribe(*a, id);
        claim(*a, id);
        send_input(*a, id, "one");
        ASSERT_TRUE(frame_with(*a, id, "echo: one")) << provider;
        ASSERT_TRUE(a->next([&](const WsFrame& f) {
            return !f.binary && f.data.find("\"session_completed\"") != std::string::npos && f.data.find(id) != std::string::npos;
        })) << provider;
        // The end of the turn's process ended the subscription, after every line of the turn.
        subscribe(*a, id);
        send_input(*a, id, "two");
        ASSERT_TRUE(frame_with(*a, id, "echo: two")) << provider;
        ASSERT_TRUE(a->next([&](const WsFrame& f) {
            return !f.binary && f.data.find("\"session_completed\"") != std::string::npos && f.data.find(id) != std::string::npos;
        })) << provider;
    }
    // The second turn of each resumed the first one's conversation.
    const std::string log = read_log();
    EXPECT_NE(log.find("\"exec\", \"resume\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"run\", \"--session\", \"ses_"), std::string::npos) << log;
}

// A backend that runs one process a turn completes each turn, but the session goes on: its
// followers receive every turn, and one that follows from an older point is not ended by the
// completion it replays. Only the session's end ends them.
TEST_F(AgentsE2e, FollowersOfOneTurnBackendsReceiveEveryTurnUntilTheSessionEnds) {
    auto a = connect("a");
    auto late = connect("late");
    for (const std::string provider : {"codex", "open_code"}) {
        const std::string id = new_agent(*a, provider);
        auto completed = [&](WsTestClient& c) {
            return c.next([&](const WsFrame& f) {
                return !f.binary && f.data.find("\"session_completed\"") != std::string::npos &&
                       f.data.find(id) != std::string::npos;
            });
        };
        subscribe(*a, id);
        claim(*a, id);
        for (const std::string text : {"one", "two"}) {
            send_input(*a, id, text);
            ASSERT_TRUE(frame_with(*a, id, "echo: " + text)) << provider;
            ASSERT_TRUE(completed(*a)) << provider;
        }
        subscribe(*late, id, true);
        ASSERT_TRUE(frame_with(*late, id, "echo: two")) << provider;
        ASSERT_TRUE(completed(*late)) << provider;
        send_input(*a, id, "three");
        ASSERT_TRUE(frame_with(*a, id, "echo: three")) << provider;
        ASSERT_TRUE(frame_with(*late, id, "echo: three")) << provider;
        a->send_text(R"({"type":"kill_session","session_id":")" + id + R"("})");
        ASSERT_TRUE(a->next_of_type("session_killed")) << provider;
        ASSERT_TRUE(late->next_of_type("session_killed")) << provider;
    }
}

TEST_F(AgentsE2e, KillingTheSessionEndsWhatTheAgentStarted) {
    auto a = connect("a");
    const std::string id = new_agent(*a, "claude");
    subscribe(*a, id);
    claim(*a, id);
    send_input(*a, id, "grandchild");
    auto started = frame_with(*a, id, " started");
    ASSERT_TRUE(started);
    auto at = started->find("grandchild ");
    ASSERT_NE(at, std::string::npos) << *started;
    const auto pid = static_cast<std::uint32_t>(std::stoul(started->substr(at + 11)));
    ASSERT_TRUE(platform::read_proc_stat(pid));
    a->send_text(R"({"type":"kill_session","session_id":")" + id + R"("})");
    // Gone, or a zombie waiting for whoever inherited it.
    EXPECT_TRUE(wait_until([&] {
        auto stat = platform::read_proc_stat(pid);
        return !stat || stat->state == 'Z';
    })) << "the agent's own child outlived its session";
}

TEST_F(AgentsE2e, LoginCommandPromptReachesClients) {
    auto a = connect("a");
    a->send_text(R"({"type":"new_session","working_dir":")" + json_escape(dir.path().string()) +
                 R"(","mode":"pty","command":"claude","arguments":["auth","login"]})");
    auto created = a->next_of_type("session_created", std::chrono::seconds(60));
    ASSERT_TRUE(created);
    EXPECT_NE(created->find("agent-login"), std::string::npos) << *created;
    const std::string id = json_field(*created, "id").value_or("");
    subscribe(*a, id, true);
    // The agent prints its address, code and input line one line at a time, and each change is
    // announced: the prompt is whole once the input line has come.
    std::optional<std::string> prompt;
    for (int announced = 0; announced < 3 && !(prompt && json_field(*prompt, "needs_code") == "true"); ++announced) {
        prompt = a->next_of_type("agent_login_prompt");
        ASSERT_TRUE(prompt);
        EXPECT_EQ(json_field(*prompt, "url"), "https://login.example.test/oauth/authorize?client=standin");
    }
    EXPECT_EQ(json_field(*prompt, "user_code"), "ABCD-EFGH");
    EXPECT_EQ(json_field(*prompt, "needs_code"), "true");
}

// Only a session tagged "dev-server" has its output searched for a development server.
TEST_F(AgentsE2e, DevServerAddressInOutputBecomesSessionUrls) {
    auto a = connect("a");
    auto start = [&](const std::string& tags) {
        a->send_text(R"({"type":"new_session","working_dir":")" + json_escape(dir.path().string()) +
                     R"(","mode":"pty","command":"/bin/sh","arguments":["-c","printf 'ready on \\033[1mhttp://localhost:\\033[0m5173/\\n'; sleep 30"])" +
                     tags + "}");
        auto created = a->next_of_type("session_created", std::chrono::seconds(60));
        EXPECT_TRUE(created);
        const std::string id = created ? json_field(*created, "id").value_or("") : "";
        subscribe(*a, id, true);
        EXPECT_TRUE(frame_with(*a, id, "5173"));
        return id;
    };
    const std::string untagged = start("");
    const std::string id = start(R"(,"tags":["dev-server"])");
    auto updated = a->next([](const WsFrame& f) {
        return !f.binary && f.data.find("\"dev_server\"") != std::string::npos;
    });
    ASSERT_TRUE(updated);
    EXPECT_NE(updated->data.find(id), std::string::npos) << updated->data;
    EXPECT_NE(updated->data.find(R"("port":5173,"bound_host":"localhost")"), std::string::npos) << updated->data;
    EXPECT_NE(updated->data.find(R"({"kind":"localhost","url":"http://localhost:5173"})"), std::string::npos)
        << updated->data;
    // Each candidate address is listed once.
    const auto first = updated->data.find("http://localhost:5173");
    EXPECT_EQ(updated->data.find("http://localhost:5173", first + 1), std::string::npos) << updated->data;

    // The untagged session printed the same address first and was given none.
    a->send_text(R"({"type":"list_sessions"})");
    auto list = a->next([&](const WsFrame& f) {  // not the list sent when the client connected
        return !f.binary && json_field(f.data, "type") == "session_list" && f.data.find(untagged) != std::string::npos;
    });
    ASSERT_TRUE(list);
    const auto at = list->data.find(R"({"id":")" + untagged + "\"");
    ASSERT_NE(at, std::string::npos) << list->data;
    const auto record = list->data.substr(at, list->data.find("{\"id\":\"", at + 1) - at);
    EXPECT_EQ(record.find("dev_server"), std::string::npos) << record;
}

}  // namespace
}  // namespace velk::test
