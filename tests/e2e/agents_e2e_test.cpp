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
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"

namespace velk::test {
namespace {

namespace fs = std::filesystem;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using Kind = wire::ServerMessage::Kind;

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
        options.extra_config =
            "token = \"" + kTestToken + "\"\nclaude_bin = \"" + (dir.path() / "bin" / "claude").string() + "\"\n";
        options.env["STANDIN_LOG"] = log_path_.string();
        DaemonTest::start_daemon(options);
    }

    std::unique_ptr<TypedClient> connect(const std::string& name = "test") {
        return std::make_unique<TypedClient>(daemon->port(), kTestToken, name);
    }

    // A structured session running the stand-in as `provider`; returns its id.
    Uuid new_agent(TypedClient& c, wire::AgentProvider provider, std::vector<std::string> args = {},
                   std::optional<std::string> resume_id = std::nullopt) {
        cm::NewSession m;
        m.working_dir = dir.path().string();
        m.mode = wire::SessionMode::Sdk;
        m.provider = provider;
        m.command = kStandIn;
        m.arguments = std::move(args);
        m.resume_id = std::move(resume_id);
        return created(c, m);
    }
    // Sends `spawn` and returns the new session's id (from its session_created).
    static Uuid created(TypedClient& c, const cm::NewSession& spawn) {
        c.send(spawn);
        auto created = c.next<sm::SessionCreated>({}, std::chrono::seconds(60));
        EXPECT_TRUE(created) << "no session_created";
        return created ? created->session.id : Uuid::nil();
    }

    void subscribe(TypedClient& c, const Uuid& id, bool from_start = false) {
        cm::SubscribeOutput m;
        m.session_id = id;
        if (from_start) m.from_seq = 0;
        c.send(m);
        ASSERT_TRUE(c.next<sm::Attached>());
    }
    void claim(TypedClient& c, const Uuid& id) {
        cm::ClaimSession m;
        m.session_id = id;
        c.send(m);
        ASSERT_TRUE(c.next<sm::SessionUpdated>());
    }
    void send_input(TypedClient& c, const Uuid& id, const std::string& text) {
        cm::SendInput m;
        m.session_id = id;
        m.input = text;
        c.send(m);
    }
    static std::optional<sm::Error> error(TypedClient& c) { return c.next<sm::Error>(); }
    static std::optional<sm::SessionCompleted> completed(TypedClient& c, const Uuid& id) {
        return c.next<sm::SessionCompleted>([&](const sm::SessionCompleted& m) { return m.session_id == id; });
    }
    static cm::ApproveChatPermissions answer(const Uuid& chat, const std::string& request_id) {
        cm::ApproveChatPermissions m;
        m.chat_id = chat;
        m.request_ids = {request_id};
        return m;
    }

    // The session's output as `c` receives it, up to the first agent line that contains `needle`;
    // returns that line. Neighbouring lines may travel in one output frame, so the received bytes
    // are split where one JSON line ends and the next begins.
    std::optional<std::string> frame_with(TypedClient& c, const Uuid& session, const std::string& needle,
                                          std::chrono::seconds deadline = std::chrono::seconds(30)) {
        const std::string id = session.to_string();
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
            auto f = c.frames().next([](const WsFrame& f) { return f.binary; }, std::chrono::seconds(1));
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
    void insert_chat(const std::string& chat_id, const Uuid& session) {
        const std::string session_id = session.to_string();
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
    std::map<TypedClient*, std::string> received_;
};

TEST_F(AgentsE2e, TurnsStreamToEverySubscriberAndPermissionAnswersReachTheAgent) {
    auto a = connect("a");
    auto b = connect("b");
    const Uuid id = new_agent(*a, wire::AgentProvider::Claude, {"--permission-prompt-tool", "stdio"});
    ASSERT_FALSE(id.is_nil());
    subscribe(*a, id);
    subscribe(*b, id);

    // Without the claim the turn is refused.
    send_input(*a, id, "hello");
    auto refused = error(*a);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->message.find("session is read-only for this connection"), std::string::npos) << refused->message;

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
    EXPECT_EQ(a->count(Kind::Error), 0u);

    send_input(*a, id, "permission");
    auto request = frame_with(*b, id, R"("type":"control_request")");
    ASSERT_TRUE(request);
    const auto rid = json_field(*request, "request_id");
    ASSERT_TRUE(rid);
    const std::string request_id = *rid;

    const std::string chat_id = "6b1f8f0e-3c1e-4a53-9f4e-1d2a3b4c5d6e";
    const Uuid chat = *Uuid::try_parse(chat_id);
    insert_chat(chat_id, id);
    // An unknown request id is refused and leaves the real one pending.
    b->send(answer(chat, "nope"));
    auto not_pending = error(*b);
    ASSERT_TRUE(not_pending);
    EXPECT_NE(not_pending->message.find("permission request nope is not pending"), std::string::npos)
        << not_pending->message;

    b->send(answer(chat, request_id));
    auto response = frame_with(*a, id, R"("type":"control_response")");
    ASSERT_TRUE(response);
    EXPECT_NE(response->find(R"("behavior":"allow")"), std::string::npos) << *response;
    EXPECT_NE(response->find(R"("updatedPermissions":[{"destination":"session")"), std::string::npos) << *response;
    // The agent's reaction may be published before the daemon's record of the answer: b has read
    // neither yet.
    auto answered = frame_with(*b, id, "permission allow for " + request_id);
    ASSERT_TRUE(answered);

    // Answered once: a second answer finds nothing pending.
    b->send(answer(chat, request_id));
    auto twice = error(*b);
    ASSERT_TRUE(twice);
    EXPECT_NE(twice->message.find("is not pending"), std::string::npos) << twice->message;
}

// An agent program this host lacks is told with the words that install it here.
TEST_F(AgentsE2e, AMissingAgentProgramIsToldHowToInstallItHere) {
    auto c = connect();
    cm::NewSession m;
    m.working_dir = dir.path().string();
    m.mode = wire::SessionMode::Sdk;
    m.provider = wire::AgentProvider::Claude;
    m.command = (dir.path() / "no-such-dir" / "claude").string();
    const Uuid id = created(*c, m);
    ASSERT_FALSE(id.is_nil());
    claim(*c, id);
    send_input(*c, id, "hello");
    auto refused = error(*c);
    ASSERT_TRUE(refused);
    EXPECT_NE(
        refused->message.find("failed to spawn claude CLI (" + *m.command +
                              "). Is it installed and in PATH? Install via: npm install -g @anthropic-ai/claude-code"),
        std::string::npos)
        << refused->message;
    EXPECT_EQ(refused->message.find("Windows"), std::string::npos) << refused->message;
}

TEST_F(AgentsE2e, ConversationIdIsKeptAndResumedAfterRestart) {
    std::string conversation;
    {
        auto a = connect("a");
        const Uuid id = new_agent(*a, wire::AgentProvider::Claude);
        subscribe(*a, id);
        claim(*a, id);
        send_input(*a, id, "remember me");
        auto init = frame_with(*a, id, R"("subtype":"init")");
        ASSERT_TRUE(init);
        auto sid = json_field(*init, "session_id");  // the agent's own line
        ASSERT_TRUE(sid);
        conversation = *sid;
        ASSERT_TRUE(frame_with(*a, id, R"("result":"done: remember me")"));
        // The agent crashes mid-turn: the next turn starts it again on the same conversation.
        send_input(*a, id, "crash");
        ASSERT_TRUE(frame_with(*a, id, "stand-in agent crashed mid-turn"));
        // The end of the agent process ends the subscription; the client follows the next one.
        ASSERT_TRUE(a->next<sm::SessionCompleted>());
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
    const Uuid id = new_agent(*a, wire::AgentProvider::Claude, {}, conversation);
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

// The daemon stops with a structured session's agent running: what the session runs beside it
// (the readers of its output, the wait for its end) does not hold the stop.
TEST_F(AgentsE2e, AStopWithAnAgentRunningLeavesNothingOfTheTableRunning) {
    auto a = connect("a");
    const Uuid id = new_agent(*a, wire::AgentProvider::Claude);
    subscribe(*a, id);
    claim(*a, id);
    send_input(*a, id, "hello");
    ASSERT_TRUE(frame_with(*a, id, R"("result":"done: hello")"));
    ASSERT_TRUE(daemon->stop());
    EXPECT_EQ(daemon->stderr_text().find("session table tasks still running at shutdown"), std::string::npos)
        << daemon->stderr_text();
}

TEST_F(AgentsE2e, CredentialFailuresAreRaisedOncePerEpisode) {
    auto a = connect("a");
    const Uuid id = new_agent(*a, wire::AgentProvider::Claude);
    subscribe(*a, id);
    claim(*a, id);
    send_input(*a, id, "auth-fail");
    auto raised = a->next<sm::AgentAuthRequired>();
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->detail, "Invalid API key · Please run /login");
    EXPECT_EQ(raised->provider, wire::AgentProvider::Claude);

    // Still failing: no second message until a turn succeeds.
    send_input(*a, id, "stderr-auth");
    ASSERT_TRUE(frame_with(*a, id, "OAuth token has expired"));
    send_input(*a, id, "fine");
    ASSERT_TRUE(frame_with(*a, id, R"("result":"done: fine")"));
    EXPECT_EQ(a->count(Kind::AgentAuthRequired), 0u);

    send_input(*a, id, "stderr-auth");
    auto again = a->next<sm::AgentAuthRequired>();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->detail, "OAuth token has expired. Please obtain a new token.");
}

TEST_F(AgentsE2e, CodexAndOpencodeTurnsRunOneProcessEach) {
    auto a = connect("a");
    for (const auto provider : {wire::AgentProvider::Codex, wire::AgentProvider::OpenCode}) {
        SCOPED_TRACE(wire::wire_name(provider));
        const Uuid id = new_agent(*a, provider);
        subscribe(*a, id);
        claim(*a, id);
        send_input(*a, id, "one");
        ASSERT_TRUE(frame_with(*a, id, "echo: one"));
        ASSERT_TRUE(completed(*a, id));
        // The end of the turn's process ended the subscription, after every line of the turn.
        subscribe(*a, id);
        send_input(*a, id, "two");
        ASSERT_TRUE(frame_with(*a, id, "echo: two"));
        ASSERT_TRUE(completed(*a, id));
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
    for (const auto provider : {wire::AgentProvider::Codex, wire::AgentProvider::OpenCode}) {
        SCOPED_TRACE(wire::wire_name(provider));
        const Uuid id = new_agent(*a, provider);
        subscribe(*a, id);
        claim(*a, id);
        for (const std::string text : {"one", "two"}) {
            send_input(*a, id, text);
            ASSERT_TRUE(frame_with(*a, id, "echo: " + text));
            ASSERT_TRUE(completed(*a, id));
        }
        subscribe(*late, id, true);
        ASSERT_TRUE(frame_with(*late, id, "echo: two"));
        ASSERT_TRUE(completed(*late, id));
        send_input(*a, id, "three");
        ASSERT_TRUE(frame_with(*a, id, "echo: three"));
        ASSERT_TRUE(frame_with(*late, id, "echo: three"));
        a->send(cm::KillSession{id});
        ASSERT_TRUE(a->next<sm::SessionKilled>());
        ASSERT_TRUE(late->next<sm::SessionKilled>());
    }
}

TEST_F(AgentsE2e, KillingTheSessionEndsWhatTheAgentStarted) {
    auto a = connect("a");
    const Uuid id = new_agent(*a, wire::AgentProvider::Claude);
    subscribe(*a, id);
    claim(*a, id);
    send_input(*a, id, "grandchild");
    auto started = frame_with(*a, id, " started");
    ASSERT_TRUE(started);
    auto at = started->find("grandchild ");
    ASSERT_NE(at, std::string::npos) << *started;
    const auto pid = static_cast<std::uint32_t>(std::stoul(started->substr(at + 11)));
    ASSERT_TRUE(platform::read_proc_stat(pid));
    a->send(cm::KillSession{id});
    // Gone, or a zombie waiting for whoever inherited it.
    EXPECT_TRUE(wait_until([&] {
        auto stat = platform::read_proc_stat(pid);
        return !stat || stat->state == 'Z';
    })) << "the agent's own child outlived its session";
}

TEST_F(AgentsE2e, LoginCommandPromptReachesClients) {
    auto a = connect("a");
    cm::NewSession login;
    login.working_dir = dir.path().string();
    login.mode = wire::SessionMode::Pty;
    login.command = "claude";
    login.arguments = std::vector<std::string>{"auth", "login"};
    a->send(login);
    auto created = a->next<sm::SessionCreated>({}, std::chrono::seconds(60));
    ASSERT_TRUE(created);
    const auto& tags = created->session.tags;
    EXPECT_NE(std::find(tags.begin(), tags.end(), "agent-login"), tags.end());
    const Uuid id = created->session.id;
    subscribe(*a, id, true);
    // The agent prints its address, code and input line one line at a time, and each change is
    // announced: the prompt is whole once the input line has come.
    std::optional<sm::AgentLoginPrompt> prompt;
    for (int announced = 0; announced < 3 && !(prompt && prompt->needs_code); ++announced) {
        prompt = a->next<sm::AgentLoginPrompt>();
        ASSERT_TRUE(prompt);
        EXPECT_EQ(prompt->url, "https://login.example.test/oauth/authorize?client=standin");
    }
    EXPECT_EQ(prompt->user_code, "ABCD-EFGH");
    EXPECT_TRUE(prompt->needs_code);
}

// Only a session tagged "dev-server" has its output searched for a development server.
TEST_F(AgentsE2e, DevServerAddressInOutputBecomesSessionUrls) {
    auto a = connect("a");
    auto start = [&](std::vector<std::string> tags) {
        cm::NewSession m;
        m.working_dir = dir.path().string();
        m.mode = wire::SessionMode::Pty;
        m.command = "/bin/sh";
        m.arguments =
            std::vector<std::string>{"-c", "printf 'ready on \\033[1mhttp://localhost:\\033[0m5173/\\n'; sleep 30"};
        m.tags = std::move(tags);
        const Uuid id = created(*a, m);
        subscribe(*a, id, true);
        EXPECT_TRUE(frame_with(*a, id, "5173"));
        return id;
    };
    const Uuid untagged = start({});
    const Uuid id = start({"dev-server"});
    auto updated =
        a->next<sm::SessionUpdated>([](const sm::SessionUpdated& u) { return u.session.dev_server.has_value(); });
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->session.id, id);
    const auto& found = *updated->session.dev_server;
    EXPECT_EQ(found.port, 5173);
    EXPECT_EQ(found.bound_host, "localhost");
    // Each candidate address is listed once.
    std::size_t localhost = 0;
    for (const auto& u : found.urls) {
        if (u.url.find("http://localhost:5173") == std::string::npos) continue;
        ++localhost;
        EXPECT_EQ(u.url, "http://localhost:5173");
        EXPECT_EQ(u.kind, wire::DevServerUrlKind::Localhost);
    }
    EXPECT_EQ(localhost, 1u);

    // The untagged session printed the same address first and was given none.
    a->send(wire::ClientMessage(wire::ClientMessage::Kind::ListSessions));
    auto list = a->next<sm::SessionList>([&](const sm::SessionList& l) {  // not the list sent when the client connected
        return std::any_of(l.sessions.begin(), l.sessions.end(),
                           [&](const wire::SessionInfo& s) { return s.id == untagged; });
    });
    ASSERT_TRUE(list);
    for (const auto& s : list->sessions)
        if (s.id == untagged) {
            EXPECT_FALSE(s.dev_server);
        }
}

}  // namespace
}  // namespace velk::test
