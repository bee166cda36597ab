// The dispatcher end to end: a real standalone velkd on loopback, requests over /ws.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <iostream>
#include <map>

#include "support/daemon_fixture.hpp"
#include "support/test_support.hpp"
#include "support/typed_client.hpp"
#include "support/velkd_process.hpp"
#include "wire/messages.hpp"

namespace velk::test::dispatch {
namespace {

using namespace std::chrono_literals;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using Kind = wire::ClientMessage::Kind;

#define DISPATCH_E2E_TOKEN "dispatch-e2e-token"
#define DISPATCH_E2E_SECRET "dispatch-e2e-secret"
constexpr const char* kToken = DISPATCH_E2E_TOKEN;
constexpr const char* kSecret = DISPATCH_E2E_SECRET;
const Uuid kOtherNode = *Uuid::try_parse("5d8a6c1e-2b3f-4a7d-9e0c-1f2a3b4c5d6e");

class DispatchE2E : public SuiteDaemonTest {
protected:
    static void SetUpTestSuite() {
        VelkdProcess::Options opts;
        opts.extra_config = "token = \"" DISPATCH_E2E_TOKEN "\"\nuser_secret = \"" DISPATCH_E2E_SECRET "\"\n";
        start_suite_daemon(opts);
    }

    std::unique_ptr<TypedClient> connect(const char* credential) {
        auto c = std::make_unique<TypedClient>(daemon_->port(), Scripted{});
        cm::Auth auth;
        auth.token = credential;
        auth.client_kind = wire::client_kind::Cli{"linux"};
        auto reply = c->auth(auth);
        EXPECT_TRUE(reply && reply->success);
        return c;
    }

    // The next message of type T, taking the pushed events before it (into `skipped`).
    template <typename T>
    static T answer(TypedClient& c) {
        auto m = c.read_until<T>(30s);
        EXPECT_TRUE(m) << "no " << wire::server_message_tag(T::kind_v);
        return m.value_or(T{});
    }
};

TEST_F(DispatchE2E, AdoptionModeOnlyAuthenticatesAndSetsUpClusters) {
    auto c = connect(kSecret);
    cm::GetDaemonLog log;
    log.lines = 3;
    for (const wire::ClientMessage& refused :
         {wire::ClientMessage(Kind::ListProjects), wire::ClientMessage(Kind::Keepalive), wire::ClientMessage(log),
          wire::ClientMessage(cm::ListNotes{})}) {
        c->send(refused);
        EXPECT_EQ(answer<sm::Error>(*c).message, "adoption mode: this operation is not permitted")
            << wire::serialize_client_message(refused);
    }
    cm::Auth again;
    again.token = "anything";
    c->send(again);
    EXPECT_EQ(answer<sm::Error>(*c).message, "already authenticated");
    // Cluster set-up starts from the status.
    c->send(wire::ClientMessage(Kind::ClusterStatus));
    answer<sm::ClusterStatus>(*c);
}

TEST_F(DispatchE2E, FrameAnswersAndUnknownRequests) {
    auto c = connect(kToken);
    cm::Auth again;
    again.token = "x";
    c->send(again);
    EXPECT_EQ(answer<sm::Error>(*c).message, "already authenticated");
    // A newer client's request gets no answer; the next one does. No codec writes a type it
    // does not know: that one goes as text.
    c->frames().send_text(R"({"type":"something_from_the_future","x":1})");
    c->send(wire::ClientMessage(Kind::GetOpenRouterSettings));
    auto next = c->read(30s);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->kind(), wire::ServerMessage::Kind::OpenRouterSettings) << wire::serialize_server_message(*next);
    // The log says what was ignored: a typo is found by its name, and named with the kind it
    // most likely meant; a type like no kind is named alone.
    c->frames().send_text(R"({"x":1,"type":"list_sesions"})");
    c->frames().send_text(R"({"type":"GetOpenrouterSetings"})");
    const std::string said = "ws: ignoring client message of unknown type type=";
    std::map<std::string, std::string> lines;
    EXPECT_TRUE(wait_until(
        [&] {
            const std::string err = daemon_->stderr_text();
            for (const char* type : {"something_from_the_future", "list_sesions", "GetOpenrouterSetings"}) {
                const auto at = err.find(said + type + " ");
                if (at == std::string::npos) return false;
                lines[type] = err.substr(at, err.find('\n', at) - at);
            }
            return true;
        },
        30s))
        << daemon_->stderr_text();
    EXPECT_EQ(lines["something_from_the_future"].find("did_you_mean"), std::string::npos)
        << lines["something_from_the_future"];
    EXPECT_NE(lines["list_sesions"].find(" did_you_mean=list_sessions"), std::string::npos) << lines["list_sesions"];
    EXPECT_NE(lines["GetOpenrouterSetings"].find(" did_you_mean=get_open_router_settings"), std::string::npos)
        << lines["GetOpenrouterSetings"];
    EXPECT_EQ(daemon_->stderr_text().find("from newer client"), std::string::npos);
}

// The type of a request this daemon does not know is logged as the client meant it (its JSON
// escapes read) and as the log writes any text: what a terminal would obey escaped.
TEST_F(DispatchE2E, TheIgnoredTypeIsLoggedAsSentAndEscaped) {
    auto c = connect(kToken);
    struct Case {
        std::string text;    // the message sent
        std::string logged;  // the type field of its line
    };
    const std::vector<Case> cases = {
        {R"({"type":"zz\u001bA"})", R"(type="zz\u{1b}A")"},
        {R"({"type":"q\u00e9"})", "type=q\xc3\xa9"},
        {R"({"type":"typ\u006f"})", "type=typo"},
        {R"({"type":"esc\u009b"})", R"(type="esc\u{9b}")"},
        {"{\"type\":\"raw\xc2\x9b"
         "6n\"}",
         R"(type="raw\u{9b}6n")"},
        {R"({"type":"del\u007f"})", R"(type="del\u{7f}")"},
        {R"({"type":"line\nbreak\r"})", R"(type="line\nbreak\r")"},
        {R"({"type":"say \"hi\" \\ bye"})", R"(type="say \"hi\" \\ bye")"},
        {R"({"x":[1,{"type":"inner"}],"type":"late\u00e9"})", "type=late\xc3\xa9"},
        {"{\"type\":\"plain\xe2\x82\xac\"}", "type=plain\xe2\x82\xac"},
    };
    for (const auto& k : cases) c->frames().send_text(k.text);
    // Each is ignored, and the connection serves the next request.
    c->send(wire::ClientMessage(Kind::GetOpenRouterSettings));
    answer<sm::OpenRouterSettings>(*c);
    const std::string said = "ws: ignoring client message of unknown type ";
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        std::string line;
        EXPECT_TRUE(wait_until(
            [&] {
                const std::string err = daemon_->stderr_text();
                const auto at = err.find(said + k.logged + " peer=");
                if (at == std::string::npos) return false;
                line = err.substr(at, err.find('\n', at) - at);
                return true;
            },
            30s))
            << daemon_->stderr_text();
        for (const char raw : {'\x1b', '\x7f', '\r'}) EXPECT_EQ(line.find(raw), std::string::npos) << line;
        EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
    }
}

TEST_F(DispatchE2E, StandaloneNodeRules) {
    auto c = connect(kToken);

    c->send(cm::ListNotes{"x"});
    auto notes = answer<sm::NoteError>(*c);
    EXPECT_EQ(notes.message, "cannot route Notes to an explicit node while this daemon is not clustered");
    EXPECT_EQ(notes.node_id, "x");

    // A task request naming any node runs here on a standalone daemon.
    c->send(cm::GetTask{*Uuid::try_parse("0b6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6f"), "x"});
    auto tasks = answer<sm::TaskList>(*c);
    EXPECT_TRUE(tasks.tasks.empty());
    EXPECT_TRUE(tasks.unreachable_nodes.empty());

    TempDir listed;
    write_file(listed.path() / "file.txt", "x");
    c->send(cm::FsList{listed.path().string(), std::nullopt});
    auto fs = answer<sm::FsListResult>(*c);
    EXPECT_EQ(fs.node_id, "standalone");
    EXPECT_TRUE(
        std::any_of(fs.entries.begin(), fs.entries.end(), [](const wire::FsEntry& e) { return e.name == "file.txt"; }));

    c->send(cm::FsList{"relative", std::nullopt});
    auto refused = answer<sm::FsError>(*c);
    EXPECT_EQ(refused.message, "path must be absolute");
    EXPECT_EQ(refused.node_id, "standalone");

    // Another node's files, users and log are not this node's.
    c->send(cm::FsList{listed.path().string(), kOtherNode});
    auto elsewhere = answer<sm::FsError>(*c);
    EXPECT_EQ(elsewhere.message, "target node is remote but this daemon is standalone");
    EXPECT_EQ(elsewhere.node_id, kOtherNode.to_string());
    c->send(cm::ListOsUsers{kOtherNode.to_string()});
    EXPECT_EQ(answer<sm::Error>(*c).message,
              "failed to reach peer node: not in a cluster - cannot target another node");

    c->send(cm::ListOsUsers{"standalone"});
    EXPECT_EQ(answer<sm::OsUserList>(*c).node_id, "standalone");

    cm::GetDaemonLog none;
    none.lines = 0;
    c->send(none);
    auto log = answer<sm::DaemonLog>(*c);
    EXPECT_EQ(log.node_id, "standalone");
    EXPECT_TRUE(log.lines.empty());
}

// A request given by position that stops short of a value it must give is refused naming that
// value's position, whatever values before it that may be left off were left off: not the count
// of what was sent. No codec writes this form.
TEST_F(DispatchE2E, ARequestGivenByPositionTooShortIsRefusedNamingTheFirstValueItLacks) {
    auto c = connect(kToken);
    const std::string id = Uuid::new_v4().to_string();
    const struct {
        std::string text, refusal;
    } cases[] = {
        // `worker_name` and `working_dir` may be left off; `prompt` (3) may not.
        {R"(["handoff",")" + id + R"("])",
         "invalid length 3, expected struct variant ClientMessage::Handoff with 9 elements"},
        // `to_session_id` (2) may be left off, `payload` (3) not.
        {R"(["relay_team_message",")" + id + R"(",")" + id + R"("])",
         "invalid length 3, expected struct variant ClientMessage::RelayTeamMessage with 4 elements"},
        // Three values that may be left off, then `restart` (5).
        {R"(["init_cluster","tok",[]])",
         "invalid length 5, expected struct variant ClientMessage::InitCluster with 7 elements"},
        {R"(["assign",")" + id + R"("])",
         "invalid length 3, expected struct variant ClientMessage::Assign with 8 elements"},
        // No value left off before the one lacking: the position is the count.
        {R"(["adopt_node","10.0.0.2",9100])",
         "invalid length 2, expected struct variant ClientMessage::AdoptNode with 9 elements"},
        {R"(["get_team"])", "invalid length 0, expected struct variant ClientMessage::GetTeam with 1 element"},
    };
    for (const auto& k : cases) {
        c->frames().send_text(k.text);
        auto error = answer<sm::Error>(*c);
        EXPECT_NE(error.message.find(k.refusal), std::string::npos) << k.text << ": " << error.message;
    }
    c->send(wire::ClientMessage(Kind::ClusterStatus));
    answer<sm::ClusterStatus>(*c);
}

TEST_F(DispatchE2E, HostRequestWithAnInvalidNodeIdNeverReachesTheDispatcher) {
    auto c = connect(kToken);
    // A node id that is no UUID: no codec writes one, so the request goes as text.
    c->frames().send_text(R"({"type":"fs_list","path":"/","node_id":"x"})");
    auto error = answer<sm::Error>(*c);
    EXPECT_NE(error.message.find("UUID"), std::string::npos) << error.message;
    for (const auto& skipped : c->skipped) EXPECT_NE(skipped.kind(), wire::ServerMessage::Kind::FsListResult);
}

// A process of our own for the daemon to adopt; ended and reaped on destruction.
struct SleepingProcess {
    pid_t pid = -1;
    SleepingProcess() {
        char arg0[] = "sleep";
        char arg1[] = "600";
        char* argv[] = {arg0, arg1, nullptr};
        if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) != 0) pid = -1;
    }
    ~SleepingProcess() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

TEST_F(DispatchE2E, AdoptedSessionIsAnnouncedToEveryClientInsteadOfAnswered) {
    SleepingProcess child;
    ASSERT_GT(child.pid, 0);
    auto requester = connect(kToken);
    auto observer = connect(kToken);
    // A connection follows the broadcasts from before its first session list on.
    answer<sm::SessionList>(*observer);

    cm::AdoptSession adopt;
    adopt.pid = static_cast<std::uint32_t>(child.pid);
    adopt.name = "adopted-sleep";
    requester->send(adopt);
    for (auto* c : {requester.get(), observer.get()}) {
        auto created = answer<sm::SessionCreated>(*c);
        EXPECT_EQ(created.session.name, "adopted-sleep");
        EXPECT_EQ(created.session.adopted_pid, adopt.pid);
    }
    // Replies of one connection keep their order: a direct SessionCreated would come before this.
    requester->skipped.clear();
    requester->send(wire::ClientMessage(Kind::GetOpenRouterSettings));
    answer<sm::OpenRouterSettings>(*requester);
    for (const auto& m : requester->skipped)
        EXPECT_NE(m.kind(), wire::ServerMessage::Kind::SessionCreated) << wire::serialize_server_message(m);
}

TEST_F(DispatchE2E, AdoptingAMissingProcessAnswersTheRequesterOnly) {
    auto c = connect(kToken);
    cm::AdoptSession adopt;
    adopt.pid = 4000000;
    c->send(adopt);
    EXPECT_EQ(answer<sm::Error>(*c).message, "no process with PID 4000000 found");
}

}  // namespace
}  // namespace velk::test::dispatch
