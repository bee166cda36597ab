// A session run as another OS user holds a token good for its own session only, never the
// daemon's token.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <iostream>
#include <regex>

#include "support/daemon_fixture.hpp"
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

// Drives one daemon through the life of a session token. A client holding the daemon's token
// spawns a shell as `nobody`, has that shell print its user and `VELK_TOKEN`, and picks both out
// of the terminal output with `wait_output`. A second client then logs in with the printed token
// to probe what it may and may not do. Last, the owner kills the session and new logins with that
// token have to fail, so the session must stay alive until that step.
const std::string kRunAsToken = "run-as-daemon-token";

// Output of session `id` as `c` receives it, until `pattern` matches (or the deadline).
std::optional<std::smatch> wait_output(FrameQueue& c, const std::string& id, const std::regex& pattern,
                                       std::string& seen, std::chrono::seconds deadline = 30s) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        auto f = c.next([](const WsFrame& f) { return f.binary; }, 1s);
        // One-second waits let the loop recheck the deadline when no output comes, so it may
        // overrun by about a second.
        if (!f) continue;
        auto out = parse_output_frame(*f);
        if (!out || out->session_id != id) continue;
        seen += out->bytes;
        std::smatch m;
        // The match holds iterators into `seen`, which is why the caller owns that string: it must
        // outlive the result and stay unchanged while the groups are read. Searching the whole
        // text also finds a match split across frames.
        if (std::regex_search(seen, m, pattern)) return m;
    }
    return std::nullopt;
}

class SessionToken : public DaemonTest {};

TEST_F(SessionToken, RunAsSessionGetsAScopedTokenInsteadOfTheDaemonToken) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a session as another user";
    if (!::getpwnam("nobody")) GTEST_SKIP() << "no user nobody";
    VelkdProcess::Options opts;
    opts.extra_config = "token = \"" + kRunAsToken + "\"\n";
    start_daemon(opts);

    TypedClient owner(daemon->port(), kRunAsToken, "owner");
    cm::NewSession spawn;
    spawn.working_dir = "/";
    spawn.mode = wire::SessionMode::Pty;
    spawn.name = "confined";
    spawn.command = "/bin/sh";
    spawn.run_as_user = "nobody";
    owner.send(spawn);
    auto created = owner.next<sm::SessionCreated>({}, 60s);
    ASSERT_TRUE(created);
    const Uuid session = created->session.id;
    const std::string id = session.to_string();
    cm::SubscribeOutput subscribe;
    subscribe.session_id = session;
    owner.send(subscribe);
    ASSERT_TRUE(owner.next<sm::Attached>());
    cm::ClaimSession claim;
    claim.session_id = session;
    owner.send(claim);
    ASSERT_TRUE(owner.next<sm::SessionUpdated>());
    cm::SendPtyInput keys;
    keys.session_id = session;
    // The terminal may echo this line as typed, but `id=$(` cannot match `id=(\w+)`, so only the
    // shell's expanded output satisfies the pattern.
    keys.data = "echo \"id=$(id -un) tok=[$VELK_TOKEN]\"\r";
    owner.send(keys);
    std::string seen;
    // The token group may be empty, so an unset variable matches at once and fails the length
    // check below instead of running out the deadline.
    auto m = wait_output(owner.frames(), id, std::regex("id=(\\w+) tok=\\[([0-9a-f]*)\\]"), seen);
    ASSERT_TRUE(m) << seen;
    EXPECT_EQ((*m)[1].str(), "nobody");
    const std::string session_token = (*m)[2].str();
    EXPECT_EQ(session_token.size(), 64u) << seen;
    EXPECT_NE(session_token, kRunAsToken);
    EXPECT_EQ(seen.find(kRunAsToken), std::string::npos);

    // The session token authenticates, without learning the cluster token, and reaches only
    // its own session.
    TypedClient confined(daemon->port(), Scripted{});
    auto result = confined.auth(cm::Auth{session_token});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->success) << result->message.value_or("");
    EXPECT_FALSE(result->cluster_token);
    // This id is not the spawned session's, and the refusal expected is the same permission error
    // as for the rest, not a "not found".
    cm::GetSessionHistory of_another;
    of_another.session_id = Uuid::parse("5d8a6c1e-2b3f-4a7d-9e0c-1f2a3b4c5d6e");
    // Killing is refused even for the token's own session; the history request after the loop
    // still needs that session.
    for (const wire::ClientMessage& request :
         std::vector<wire::ClientMessage>{wire::ClientMessage(wire::ClientMessage::Kind::ListSessions),
                                          cm::ListDirectory{"/"}, cm::KillSession{session}, of_another}) {
        const std::string asked = wire::serialize_client_message(request);
        confined.send(request);
        auto refused = confined.read_until<sm::Error>(30s);
        ASSERT_TRUE(refused) << asked;
        EXPECT_EQ(refused->message, "not permitted for a session token") << asked;
    }
    cm::GetSessionHistory own;
    own.session_id = session;
    confined.send(own);
    EXPECT_TRUE(confined.read_until<sm::SessionHistory>(30s));

    // The daemon's token is unchanged and still works; the session token dies with its session.
    TypedClient full(daemon->port(), Scripted{});
    const auto admitted = full.auth(cm::Auth{kRunAsToken});
    EXPECT_TRUE(admitted && admitted->success);
    owner.send(cm::KillSession{session});
    // The token need not die the instant the kill is sent, so each attempt opens a fresh
    // connection and tries to log in again. A failed login, no answer or an exception all count as
    // refusal.
    EXPECT_TRUE(wait_until(
        [&] {
            try {
                TypedClient late(daemon->port(), Scripted{});
                late.send(cm::Auth{session_token});
                const auto answer = late.next<sm::AuthResult>({}, 30s);
                return !answer || !answer->success;
            } catch (const std::exception&) {
                return true;  // refused outright
            }
        },
        30s));
}

}  // namespace
}  // namespace velk::test
