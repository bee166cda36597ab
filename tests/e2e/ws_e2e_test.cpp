// The client endpoint end to end, against a real velkd on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iostream>
#include <regex>

#include "platform/program_output.hpp"
#include "support/daemon_fixture.hpp"
#include "support/held_process.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "support/ws_test_client.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

// The daemon's own token. SetUp writes it into the config, typed() logs in with it, the HTTP
// routes take it as a bearer token, and a login in adoption mode is handed it as peer_token.
constexpr const char* kToken = "e2e-daemon-token";
// A second credential that also passes auth, but puts the connection in adoption mode, where
// ordinary requests are refused.
constexpr const char* kSecret = "e2e-user-secret";

class WsEndpointE2E : public DaemonTest {
protected:
    void SetUp() override {
        VelkdProcess::Options opts;
        // display_name comes back as node_name in every auth reply checked below. The audit path
        // must stay the same as the one audit_text() reads.
        opts.extra_config = std::string("token = \"") + kToken + "\"\ndisplay_name = \"e2e-node\"\nuser_secret = \"" +
                            kSecret + "\"\naudit_log_path = \"" + (dir.path() / "audit" / "audit.jsonl").string() +
                            "\"\n";
        opts.cluster_section = false;  // no cluster node: nothing but these tests' own traffic
        options = opts;
        start_daemon(opts);
    }
    // Filled by SetUp and kept so that a test can start another daemon with the same settings, as
    // AStopClosesEveryClientWithItsCode does for its second case.
    std::optional<VelkdProcess::Options> options;

    // Reads the file again at every call, so wait_until can poll it for a line the daemon has not
    // written yet.
    std::string audit_text() { return read_file(dir.path() / "audit" / "audit.jsonl"); }

    // A client through the codec, for tests about what the daemon answers rather than how it
    // reads frames.
    std::unique_ptr<TypedClient> typed(wire::ClientKind kind, std::optional<std::string> name = std::nullopt) {
        // The login is done here, but the session list pushed after it is left unread. Callers
        // that want the next reply with a plain read() have to take that list first.
        auto c = std::make_unique<TypedClient>(daemon->port(), Scripted{});
        cm::Auth auth;
        auth.token = kToken;
        auth.client_name = std::move(name);
        auth.client_kind = std::move(kind);
        auto reply = c->auth(auth);
        // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void.
        // A failed login is recorded and the client is still returned, so the caller's later reads
        // may fail as well.
        EXPECT_TRUE(reply && reply->success);
        return c;
    }
    static wire::ClientKind cli() { return wire::client_kind::Cli{"linux"}; }
    // An auth message with a token and nothing else: no client name and no kind. That is enough
    // for the daemon to accept or refuse it.
    static cm::Auth token(const std::string& token) {
        cm::Auth auth;
        auth.token = token;
        return auth;
    }
};

TEST_F(WsEndpointE2E, FirstMessageMustBeAuth) {
    // One is a well-formed request of the wrong type, the other is not JSON at all. Both get the
    // same error, so a client that is not logged in learns nothing about how its message was
    // parsed.
    for (const std::string first : {R"({"type":"list_sessions"})", "not json"}) {
        WsTestClient c(daemon->port(), Scripted{});
        c.send_text(first);
        auto m = c.read();
        ASSERT_TRUE(m.is_text()) << first;
        EXPECT_EQ(m.data, R"({"type":"error","message":"first message must be auth"})");
        // After the error the connection has to end. A clean close and a broken read both count,
        // while a timeout or one more message fails the test.
        auto end = c.read(10s);
        EXPECT_TRUE(end.kind == WsTestClient::Message::Kind::error || end.kind == WsTestClient::Message::Kind::closed);
    }
}

TEST_F(WsEndpointE2E, WrongTokenIsRefusedAndAudited) {
    WsTestClient c(daemon->port(), Scripted{});
    auto reply = c.auth("wrong");
    // Compared as raw text, so the order of the members and the explicit nulls are part of the
    // check. A refused client is told the node's name, but gets null for the version and the
    // platform.
    EXPECT_EQ(
        reply,
        R"({"type":"auth_result","success":false,"message":"invalid token","daemon_version":null,"platform":null,"adoption_mode":false,"node_name":"e2e-node"})");
    auto end = c.read(10s);
    EXPECT_NE(end.kind, WsTestClient::Message::Kind::text);
    // The audit line may reach the file after the reply reaches the client, hence the polling.
    ASSERT_TRUE(wait_until([&] {
        return audit_text().find(R"("event":"auth_failure","peer_ip":"127.0.0.1","detail":"invalid_token"})") !=
               std::string::npos;
    }));
    // This looks for the bare word, so any daemon log line that contains "wrong" for another
    // reason would fail here too.
    EXPECT_EQ(daemon->stderr_text().find("wrong"), std::string::npos) << "a presented token must never be logged";
    EXPECT_EQ(daemon->stderr_text().find(kToken), std::string::npos) << "the daemon token must never be logged";
}

// A login refused for the failures before it is told so, and for how long: the close frame says
// it (1013, "try again later"), where a dropped connection could not be told from a crash.
::testing::AssertionResult told_to_wait(const WsTestClient::Message& m) {
    // For a closed message, data holds the close reason and close_code the code. The kind is
    // checked first because the other two mean this only for a close.
    if (m.kind != WsTestClient::Message::Kind::closed)
        return ::testing::AssertionFailure() << "not closed: " << static_cast<int>(m.kind) << " " << m.data;
    if (m.close_code != 1013) return ::testing::AssertionFailure() << "close code " << m.close_code << " " << m.data;
    // regex_match has to cover the whole reason, so extra text before or after it fails, as does a
    // wait that is not a plain whole number.
    if (!std::regex_match(m.data, std::regex("too many failed logins: try again in [0-9]+ s")))
        return ::testing::AssertionFailure() << "close reason \"" << m.data << "\"";
    return ::testing::AssertionSuccess();
}

TEST_F(WsEndpointE2E, TenFailuresBlockTheAddress) {
    // Every attempt uses a new connection, so the failures are counted across connections. All ten
    // still get an ordinary auth_result; the block shows from the eleventh login on.
    for (int i = 0; i < 10; ++i) {
        TypedClient c(daemon->port(), Scripted{});
        auto refused = c.auth(token("bad"));
        ASSERT_TRUE(refused);
        EXPECT_FALSE(refused->success);
    }
    TypedClient blocked(daemon->port(), Scripted{});
    // The right token is sent and is still turned away. send() is used in place of auth() because
    // no auth_result is expected: the answer is a close frame, read from the raw frame queue.
    blocked.send(token(kToken));
    EXPECT_TRUE(told_to_wait(blocked.frames().read(30s)));
    ASSERT_TRUE(wait_until([&] {
        return audit_text().find(R"("event":"auth_rate_limited","peer_ip":"127.0.0.1"})") != std::string::npos;
    }));
    EXPECT_NE(daemon->stderr_text().find("auth rate limit reached - IP now blocked"), std::string::npos);
    // The velk tool says why it was turned away.
    platform::ProgramRun run;
    // The velk tool is expected next to velkd in the build's output directory, so both must have
    // been built.
    run.program = (std::filesystem::path(VELKD_BINARY).parent_path() / "velk").string();
    run.args = {"team", "ls"};
    // The tool finds the daemon and its token through the environment. The token is correct, so
    // the failure checked below comes from the block and not from the login itself.
    run.env = {{"VELK_DAEMON_SOCKET", "127.0.0.1:" + std::to_string(daemon->port())}, {"VELK_TOKEN", kToken}};
    run.limit = 60s;
    const auto tool = platform::run_program(run);
    EXPECT_NE(tool.exit_code, 0);
    EXPECT_NE(tool.err.find("velkd closed the connection: too many failed logins: try again in"), std::string::npos)
        << tool.err;
    // A page in a browser is counted apart from the clients that name no Origin.
    TypedClient page(daemon->port(), Scripted{"/ws", "http://127.0.0.1:" + std::to_string(daemon->port())});
    auto accepted = page.auth(token(kToken));
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(accepted->success);
}

// Any page the user visits can open the port from the user's own address and account: its wrong
// tokens are counted for its Origin alone, so it blocks itself and no other page (another host,
// another spelling of the daemon's own, another port) nor the user's own clients, which name no
// Origin; at /ws and the bearer routes alike, where it is told to wait with 429 and Retry-After.
TEST_F(WsEndpointE2E, APagesWrongTokensBlockThatPageAlone) {
    const std::string page = "http://evil.example";
    for (int i = 0; i < 10; ++i) {
        TypedClient c(daemon->port(), Scripted{"/ws", page});
        auto refused = c.auth(token("a-guess"));
        ASSERT_TRUE(refused);
        EXPECT_FALSE(refused->success);
    }
    // Waiting for the log line makes sure the block is in place before the next login tries it.
    ASSERT_TRUE(wait_until(
        [&] { return daemon->stderr_text().find("auth rate limit reached - IP now blocked") != std::string::npos; }));
    {
        TypedClient c(daemon->port(), Scripted{"/ws", page});
        c.send(token(kToken));
        EXPECT_TRUE(told_to_wait(c.frames().read(30s)));
    }
    const std::string port = std::to_string(daemon->port());
    for (const std::string& origin :
         {"http://127.0.0.1:" + port, "http://localhost:" + port,
          "http://127.0.0.1:" + std::to_string(free_loopback_port()), std::string("https://evil.example"),
          std::string("http://evil.example:8080"), std::string()}) {
        TypedClient c(daemon->port(), Scripted{"/ws", origin});
        auto accepted = c.auth(token(kToken));
        ASSERT_TRUE(accepted) << origin;
        EXPECT_TRUE(accepted->success) << origin;
    }
    const std::vector<std::pair<std::string, std::string>> bearer{{"Authorization", std::string("Bearer ") + kToken}};
    // Without an Origin header, the bearer route answers as usual while the page is blocked.
    EXPECT_EQ(http_request(daemon->port(), "GET", "/metrics", bearer).status, 200);
    // Copies the bearer headers at every call, so the Origin added for one request does not carry
    // over to the next.
    auto from = [&](const std::string& origin) {
        auto headers = bearer;
        headers.emplace_back("Origin", origin);
        return http_request(daemon->port(), "GET", "/metrics", headers);
    };
    // The bearer token is right, yet the answer is 429: failures counted at /ws also hold for the
    // HTTP route under the same Origin.
    const auto limited = from(page);
    EXPECT_EQ(limited.status, 429);
    const std::string wait = limited.header("retry-after");
    // Must be fatal, because std::stoi throws on an empty string.
    ASSERT_FALSE(wait.empty());
    // The wait is given in whole seconds and is at least 1, as 0 would invite the client to come
    // back while still blocked. The upper bound is five minutes.
    EXPECT_GE(std::stoi(wait), 1);
    EXPECT_LE(std::stoi(wait), 300);
    EXPECT_EQ(from("http://localhost:" + port).status, 200);
}

// Node discovery identifies a daemon with an empty token: however often it looks, the host
// that looks keeps its right to log in.
TEST_F(WsEndpointE2E, EmptyTokensAreRefusedButDoNotBlockTheAddress) {
    // Fifteen is more than the ten failures that block an address in TenFailuresBlockTheAddress,
    // so the login after the loop would be refused if empty tokens were counted.
    for (int i = 0; i < 15; ++i) {
        TypedClient c(daemon->port(), Scripted{});
        auto refused = c.auth(token(""));
        ASSERT_TRUE(refused);
        EXPECT_FALSE(refused->success);
    }
    TypedClient c(daemon->port(), Scripted{});
    auto accepted = c.auth(token(kToken));
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(accepted->success);
    EXPECT_EQ(daemon->stderr_text().find("IP now blocked"), std::string::npos);
}

TEST_F(WsEndpointE2E, AuthenticatedSessionGetsResultPushesAndAnswers) {
    WsTestClient c(daemon->port(), Scripted{});
    // The second argument is spliced into the auth message as further JSON members, which is why
    // it starts with a comma.
    auto reply = c.auth(kToken, R"(,"client_name":"tester","client_kind":{"kind":"cli","platform":"linux"})");
    // json_member gives the member's raw JSON text, so a boolean compares as "true"; json_string
    // gives the text without its quotes.
    EXPECT_EQ(json_member(reply, "success"), "true");
    EXPECT_EQ(json_string(reply, "message"), "authenticated");
    // Spelled out in full, so a change of the daemon's version has to be made here too.
    EXPECT_EQ(json_string(reply, "daemon_version"), "1.14.2");
    EXPECT_EQ(json_string(reply, "platform"), VELK_PLATFORM);  // the build's own: "linux-x64" on x86-64
    EXPECT_EQ(json_member(reply, "adoption_mode"), "false");
    // peer_token is left out for a login with the daemon's own token; the adoption login below
    // does receive it.
    EXPECT_FALSE(json_member(reply, "peer_token"));
    EXPECT_EQ(json_string(reply, "node_name"), "e2e-node");
    auto connection_id = json_string(reply, "connection_id");
    ASSERT_TRUE(connection_id);
    // The length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(connection_id->size(), 36u);

    // Without a cluster node the first push is the session list.
    auto first = c.read();
    ASSERT_TRUE(first.is_text());
    EXPECT_EQ(first.data, R"({"type":"session_list","sessions":[]})");

    c.send_text(R"({"type":"keepalive"})");
    EXPECT_EQ(c.read().data, R"({"type":"keepalive_ack"})");

    // Cut off after the colon. The text is 8 characters long, which is the column the error names.
    c.send_text("{\"type\":");
    EXPECT_EQ(c.read().data,
              R"({"type":"error","message":"invalid message: EOF while parsing a value at line 1 column 8"})");
    // Valid JSON of a known type with a field missing. The error names the field, and the
    // connection stays open for the requests that follow.
    c.send_text(R"({"type":"attach"})");
    auto missing = c.read();
    SCOPED_TRACE(missing.data);
    EXPECT_EQ(json_string(missing.data, "message"), "invalid message: missing field `session_id`");

    // A second auth is refused without looking at its token, and the first login stays in force:
    // the requests below are still answered.
    c.send_text(R"({"type":"auth","token":"x"})");
    EXPECT_EQ(c.read().data, R"({"type":"error","message":"already authenticated"})");

    c.send_text(R"({"type":"list_connected_clients"})");
    auto list_frame = c.read_type("client_list");
    ASSERT_TRUE(list_frame);
    // Decoded with the strict codec as well, so the frame must fit the message definition and not
    // just contain the expected words.
    auto list = decode_strictly(*list_frame);
    ASSERT_TRUE(list);
    const auto& clients = list->get_if<sm::ClientList>()->clients;
    // The client finds itself by the connection_id from its auth reply, and the name, kind and
    // platform it sent at login have to come back with it. The peer's port is not known here, so
    // only the address part is compared.
    EXPECT_TRUE(std::any_of(clients.begin(), clients.end(), [&](const wire::ConnectedClientInfo& k) {
        const auto* cli = k.kind ? k.kind->get_if<wire::client_kind::Cli>() : nullptr;
        return k.connection_id == *connection_id && cli && cli->platform == "linux" && k.name == "tester" &&
               k.peer.starts_with("127.0.0.1:");
    })) << *list_frame;

    // Neither of these two messages gets a reply. That shows in the keepalive after them: its ack
    // must be the very next frame, so an error for either one would be read in its place.
    c.send_binary("\x01zz");                           // ignored
    c.send_text(R"({"type":"some_future_request"})");  // Unknown: no reply
    c.send_text(R"({"type":"keepalive"})");
    EXPECT_EQ(c.read().data, R"({"type":"keepalive_ack"})");

    // Pings come every 15 s.
    auto before = c.pings_received();
    // At one ping every 15 s, 40 s leaves room for two, so a slow machine may miss the first
    // without failing the test.
    auto deadline = std::chrono::steady_clock::now() + 40s;
    while (c.pings_received() == before && std::chrono::steady_clock::now() < deadline) {
        auto m = c.read(500ms);
        // Every read in this wait has to time out: an idle connection gets pings but no messages.
        ASSERT_EQ(m.kind, WsTestClient::Message::Kind::timeout) << m.data;
    }
    EXPECT_GT(c.pings_received(), before);
}

// The README's first session as a new user runs it: its two clients, taken from README.md itself,
// against a real daemon. The first opens a shell, types a line and prints what the terminal shows;
// the second attaches to that session and claims it.
TEST_F(WsEndpointE2E, TheReadmesFirstSessionRunsAsWritten) {
    const std::string readme = read_file(std::filesystem::path(VELK_SOURCE_DIR) / "README.md");
    const auto section = readme.find("\n## First session\n");
    ASSERT_NE(section, std::string::npos);
    // If this is the README's last section, end is npos. The loop still stops, because a find
    // without a match also gives npos, and npos < npos is false.
    const auto end = readme.find("\n## ", section + 1);
    std::vector<std::filesystem::path> scripts;
    for (auto at = readme.find("```python\n", section); at < end; at = readme.find("```python\n", at)) {
        // Step over the opening fence, so the script starts at its first line of code and the
        // closing fence is looked for after it.
        at += std::string_view("```python\n").size();
        const auto close = readme.find("```\n", at);
        ASSERT_NE(close, std::string::npos);
        scripts.push_back(dir.path() / ("client-" + std::to_string(scripts.size()) + ".py"));
        write_file(scripts.back(), readme.substr(at, close - at));
        // The search goes on from the closing fence, which cannot match an opening one, as it
        // lacks the word python.
        at = close;
    }
    // Adding or removing a python block in that README section fails here, before a script is run
    // with the wrong arguments.
    ASSERT_EQ(scripts.size(), 2u);
    // As on a fresh Debian, where python3 is the system's, with python3-websockets.
    auto python = [&](std::vector<std::string> args) {
        platform::ProgramRun run;
        run.program = "/usr/bin/python3";
        run.args = std::move(args);
        run.limit = 60s;
        return platform::run_program(run);
    };
    const std::string port = std::to_string(daemon->port());
    // The scripts take their arguments in different orders: token and port for the first, token,
    // session and port for the second.
    const auto first = python({scripts[0].string(), kToken, port});
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_NE(first.out.find("hello from 42"), std::string::npos) << first.out;
    // The last occurrence is taken, since the terminal output printed before it may contain the
    // same word.
    const auto at = first.out.rfind("session ");
    ASSERT_NE(at, std::string::npos) << first.out;
    // 8 is the length of "session " and 36 that of a UUID. A cut in the wrong place is caught by
    // try_parse on the next line.
    const std::string session = first.out.substr(at + 8, 36);
    ASSERT_TRUE(Uuid::try_parse(session)) << first.out;

    const auto second = python({scripts[1].string(), kToken, session, port});
    ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
    // Only the first line of the output is decoded. Without a newline, find gives npos and substr
    // takes the whole output.
    auto claimed = decode_strictly(second.out.substr(0, second.out.find('\n')));
    ASSERT_TRUE(claimed) << second.out;
    const auto* m = claimed->get_if<sm::SessionClaimed>();
    ASSERT_TRUE(m) << second.out;
    EXPECT_EQ(m->session_id.to_string(), session);
    EXPECT_EQ(m->claimed_by, "second-client");
}

TEST_F(WsEndpointE2E, UserSecretGivesAdoptionMode) {
    TypedClient c(daemon->port(), Scripted{});
    cm::Auth secret;
    secret.token = kSecret;
    secret.client_kind = wire::client_kind::App{};
    auto reply = c.auth(secret);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->message, "authenticated (adoption mode)");
    EXPECT_TRUE(reply->adoption_mode);
    // The adoption reply carries the daemon's own token, which the client can then log in with as
    // an ordinary peer.
    EXPECT_EQ(reply->peer_token, kToken);
    // Takes the session list off the queue, so the reads in the loop see the refusals and not this
    // push.
    ASSERT_TRUE(c.read_until<sm::SessionList>());
    // Even a keepalive is refused in this mode, and the connection survives the first refusal to
    // receive the second.
    for (const auto kind : {wire::ClientMessage::Kind::Keepalive, wire::ClientMessage::Kind::ListOsUsers}) {
        c.send(wire::ClientMessage(kind));
        auto refused = c.read();
        ASSERT_TRUE(refused);
        ASSERT_EQ(refused->kind(), wire::ServerMessage::Kind::Error) << wire::serialize_server_message(*refused);
        EXPECT_EQ(refused->get_if<sm::Error>()->message, "adoption mode: this operation is not permitted");
    }
    ASSERT_TRUE(wait_until([&] { return audit_text().find(R"("detail":"adoption"})") != std::string::npos; }));

    // Adoption-mode clients are never listed nor counted.
    auto other = typed(cli());
    other->send(wire::ClientMessage(wire::ClientMessage::Kind::ListConnectedClients));
    auto list = other->next<sm::ClientList>();
    ASSERT_TRUE(list);
    // The App client c is still in scope and connected here, so its absence shows that it is left
    // out of the list, not that it has gone.
    EXPECT_TRUE(std::none_of(list->clients.begin(), list->clients.end(), [](const wire::ConnectedClientInfo& k) {
        return k.kind && k.kind->kind() == wire::ClientKind::Kind::App;
    })) << wire::serialize_server_message(*list);
}

TEST_F(WsEndpointE2E, SystemRequests) {
    auto c = typed(cli());
    c->read();  // session list

    cm::GetDaemonLog five;
    five.lines = 5;
    c->send(five);
    auto log = c->read_until<sm::DaemonLog>();
    ASSERT_TRUE(log);
    // Without a cluster node the daemon has no cluster id to report and calls itself "standalone".
    EXPECT_EQ(log->node_id, "standalone");

    c->send(cm::ListOsUsers{});
    auto users = c->read_until<sm::OsUserList>();
    ASSERT_TRUE(users);
    EXPECT_TRUE(std::any_of(users->users.begin(), users->users.end(), [](const wire::OsUserInfo& u) {
        return u.username == "root" && u.uid == 0u && u.is_system && u.home_dir == "/root";
    })) << wire::serialize_server_message(*users);

    // Neither "made" nor "deep" exists yet, so one request has to create the parent as well.
    auto made = dir.path() / "made" / "deep";
    c->send(cm::CreateDirectory{made.string()});
    auto created = c->read_until<sm::DirectoryCreated>();
    // read_until puts the messages it passes over in skipped. If the expected one does not come,
    // the last of them, often an error, is printed as the likely reason.
    ASSERT_TRUE(created) << (c->skipped.empty() ? "" : wire::serialize_server_message(c->skipped.back()));
    EXPECT_TRUE(std::filesystem::is_directory(made));
    // A file, a second directory and a link to a directory, to show what the listing keeps.
    write_file(dir.path() / "made" / "file.txt", "x");
    std::filesystem::create_directory(dir.path() / "made" / "Alpha");
    std::filesystem::create_directory_symlink(made, dir.path() / "made" / "link");

    c->send(cm::ListDirectory{(dir.path() / "made").string()});
    auto listing = c->read_until<sm::DirectoryListing>();
    ASSERT_TRUE(listing);
    // The file and the symlink are left out, although the link leads to a directory. Alpha was
    // created after deep and still comes first, so the entries are expected in sorted order.
    EXPECT_EQ(listing->entries, (std::vector<std::string>{"Alpha", "deep"}));
    EXPECT_EQ(listing->parent, dir.path().string());

    c->send(cm::ListDirectory{(dir.path() / "missing").string()});
    auto err = c->read_until<sm::Error>();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message,
              "cannot open " + (dir.path() / "missing").string() + ": No such file or directory (os error 2)");

    c->send(wire::ClientMessage(wire::ClientMessage::Kind::ListProcesses));
    EXPECT_TRUE(c->read_until<sm::ProcessList>());

    c->send(cm::GetNotifications{0});
    auto notes = c->read_until<sm::Notifications>();
    ASSERT_TRUE(notes);
    EXPECT_TRUE(notes->items.empty());
    EXPECT_EQ(notes->active_clients, 0u);  // a cli client is not an app

    auto app = typed(wire::client_kind::App{std::nullopt, "2.0"});
    app->read();  // its session list: registration precedes it
    c->send(cm::GetNotifications{0});
    notes = c->read_until<sm::Notifications>();
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->active_clients, 1u);

    // The same notifications over HTTP: 401 without a bearer token, 200 with it.
    auto unauthorized = http_get(daemon->port(), "/notifications");
    EXPECT_EQ(unauthorized.status, 401);
    auto ok = http_request(daemon->port(), "GET", "/notifications?since_ms=5",
                           {{"Authorization", std::string("Bearer ") + kToken}});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(json_member(ok.body, "items"), "[]");
    EXPECT_TRUE(json_member(ok.body, "now_ms"));
}

TEST_F(WsEndpointE2E, ClientLogRelay) {
    auto target = typed(wire::client_kind::App{}, "target");
    // The session list comes after registration, so once it has been read the target is certain to
    // be in the list the asker requests.
    target->read();  // session list
    auto asker = typed(cli());
    asker->read();

    asker->send(wire::ClientMessage(wire::ClientMessage::Kind::ListConnectedClients));
    auto list = asker->read_until<sm::ClientList>();
    ASSERT_TRUE(list);
    auto named = std::find_if(list->clients.begin(), list->clients.end(),
                              [](const wire::ConnectedClientInfo& k) { return k.name == "target"; });
    ASSERT_NE(named, list->clients.end()) << wire::serialize_server_message(*list);
    const std::string id = named->connection_id;

    // The request goes from the asker through the daemon to the target, and the answer comes back
    // the same way. The target sees a request_id, which it must repeat in its response, while the
    // asker's answer names the client it asked about.
    asker->send(cm::GetAppLog{id, 3});
    auto request = target->read_until<sm::AppLogRequest>(15s);
    ASSERT_TRUE(request) << (target->skipped.empty() ? "" : wire::serialize_server_message(target->skipped.back()));
    EXPECT_EQ(request->lines, 3u);
    target->send(cm::AppLogResponse{request->request_id, {"a", "b"}, std::nullopt});
    auto answer = asker->read_until<sm::AppLog>();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->client_id, id);
    EXPECT_EQ(answer->lines, (std::vector<std::string>{"a", "b"}));
    // The streamed text is evaluated only if the expectation fails, which is when error holds a
    // value, so the dereference is not reached on an empty one.
    EXPECT_FALSE(answer->error) << *answer->error;

    // An unknown client id is answered at once with a message of the requested type whose error is
    // set, not with a general error.
    asker->send(cm::GetFrontendDiagnostics{"nobody", std::nullopt});
    auto missing = asker->read_until<sm::FrontendDiagnostics>();
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->client_id, "nobody");
    EXPECT_TRUE(missing->lines.empty());
    EXPECT_EQ(missing->error, "no connected client with id nobody");
}

TEST_F(WsEndpointE2E, CloseIsLoggedWithCodeAndDisconnectFollows) {
    auto c = typed(cli());
    ASSERT_TRUE(c->read_until<sm::SessionList>());
    c->frames().send_close(1000, "bye");
    // The log is copied after the disconnect line has appeared. The close frame's line is logged
    // before it, so one copy is enough for the checks below.
    ASSERT_TRUE(wait_until([&] { return daemon->stderr_text().find("client disconnected") != std::string::npos; }));
    auto err = daemon->stderr_text();
    EXPECT_NE(err.find("ws: client sent Close frame"), std::string::npos);
    EXPECT_NE(err.find("bye"), std::string::npos);
}

// A stop says so: every client gets a close frame (a dropped connection would look like a
// network cut), going away for a stop and service restart for a restart, after what was pushed
// before it.
TEST_F(WsEndpointE2E, AStopClosesEveryClientWithItsCode) {
    struct Case {
        const char* name;
        bool restart;  // asked for by a client, rather than a SIGTERM
        std::uint16_t code;
    };
    bool first = true;
    for (const auto& c : {Case{"stop", false, 1001}, Case{"restart", true, 1012}}) {
        SCOPED_TRACE(c.name);
        // Each in an installation of its own, as the first daemon left its one behind.
        if (!std::exchange(first, false)) ASSERT_NO_FATAL_FAILURE(start_daemon(*options, c.name));
        // Kept to tell the old daemon from the one that replaces it after a restart.
        const pid_t old = daemon->pid();
        WsTestClient eager(daemon->port(), kToken);
        auto idle = typed(cli());
        ASSERT_TRUE(idle->read_until<sm::SessionList>());
        ASSERT_TRUE(eager.next_of_type("session_list"));
        if (c.restart) {
            eager.send_text(R"({"type":"relay_daemon_restart","target_node_id":")" + daemon->node_id() + "\"}");
            EXPECT_TRUE(eager.next_of_type("daemon_restart_ack"));
        } else {
            daemon->signal(SIGTERM);
        }
        // The two clients are of different types but share FrameQueue, so one loop can check how
        // both connections end.
        for (auto* frames : {static_cast<FrameQueue*>(&eager), static_cast<FrameQueue*>(&idle->frames())}) {
            auto end = frames->read(30s);
            // Messages pushed before the stop may still be waiting and are passed over. A timeout
            // or an error ends the loop too, and then fails the check for closed.
            while (end.kind == FrameQueue::Message::Kind::text || end.kind == FrameQueue::Message::Kind::binary)
                end = frames->read(30s);
            EXPECT_EQ(end.kind, FrameQueue::Message::Kind::closed) << end.data;
            EXPECT_EQ(end.close_code, c.code);
        }
        EXPECT_EQ(daemon->wait_exit(), 0);
        if (c.restart) {
            // The copy the restart started takes the lock; it is stopped with the test.
            pid_t next = 0;
            EXPECT_TRUE(wait_until(
                [&] {
                    next = daemon->lock_pid();
                    // 0 means that no process holds the lock yet, and the old pid that the first
                    // daemon still does. Any other value is the replacement.
                    return next != 0 && next != old;
                },
                60s));
            HeldProcess replacement(next, daemon->config_path().string());
            EXPECT_TRUE(replacement.stop());
        }
    }
}

}  // namespace
}  // namespace velk::test
