// Requests that name what they act on are answered whatever they name: a restart of a node
// names the node by its id, and any other text (a typo, a name, nothing) restarts nothing; a
// close of a session it holds is answered with the session's record, and one of a session it does
// not know is not answered at all (the client lets go of nothing).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/cluster_steps.hpp"
#include "support/cluster_fixture.hpp"
#include "support/daemon_fixture.hpp"
#include "support/typed_client.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace cm = wire::client_message;
namespace sm = wire::server_message;

constexpr const char* kRestarting = "relay_daemon_restart: restarting this daemon now";

// What a restart of `target` asked of `c` was answered.
sm::DaemonRestartAck restart_answer(TypedClient& c, const std::string& target) {
    c.send(cm::RelayDaemonRestart{target});
    auto ack = c.next<sm::DaemonRestartAck>({}, 30s);
    EXPECT_TRUE(ack) << "no answer to a restart of \"" << target << "\"";
    return ack.value_or(sm::DaemonRestartAck{});
}

// The first answer `c` gets after closing each of `sessions` in turn: a record, or an error; a
// failure when neither came within 10 s.
std::string close_answer(TypedClient& c, const std::vector<Uuid>& sessions) {
    for (const auto& session : sessions) c.send(cm::CloseSession{session});
    auto reply = c.next_matching(
        [](const wire::ServerMessage& m) {
            return m.kind() == wire::ServerMessage::Kind::SessionUpdated ||
                   m.kind() == wire::ServerMessage::Kind::Error;
        },
        10s);
    if (!reply) return "no answer within 10 s";
    if (const auto* e = reply->get_if<sm::Error>()) return "error: " + e->message;
    return "record of " + reply->get_if<sm::SessionUpdated>()->session.id.to_string();
}

// Whether a listing through `c` names `session`; asked again until it does, or 60 s passed.
bool lists(TypedClient& c, const Uuid& session) {
    return wait_until(
        [&] {
            c.send(wire::ClientMessage(wire::ClientMessage::Kind::ListSessions));
            auto list = c.next<sm::SessionList>({}, 30s);
            if (!list) return false;
            for (const auto& s : list->sessions)
                if (s.id == session) return true;
            return false;
        },
        60s);
}

class RequestTargets : public DaemonTest {};

TEST_F(RequestTargets, ARestartNamingNoNodeIdRestartsNothingAndACloseIsAnsweredAsItsSessionIs) {
    VelkdProcess::Options options;
    options.extra_config = "token = \"" + kTestToken + "\"\ndisplay_name = \"desk\"\n";
    start_daemon(options);
    const pid_t pid = daemon->pid();
    TypedClient c(daemon->port(), kTestToken);
    const Uuid kept = new_shell(c, dir.path(), "kept");
    const std::string own = daemon->node_id();
    ASSERT_FALSE(own.empty());

    for (const std::string& target :
         std::vector<std::string>{"probe", "", "desk", "this", "0b6f7c1e", own + "x", "{" + own, " " + own}) {
        SCOPED_TRACE("\"" + target + "\"");
        const auto ack = restart_answer(c, target);
        EXPECT_FALSE(ack.ok);
        EXPECT_EQ(ack.message, "invalid target_node_id format");
        EXPECT_EQ(ack.node_id, target);
    }

    // Closes of sessions it never held go unanswered; a close of one it holds, never opened here,
    // is answered with its record, and that is the first answer after them.
    EXPECT_EQ(close_answer(c, {Uuid::new_v4(), Uuid::nil(), kept}), "record of " + kept.to_string());

    // No restart was put off for later either: the daemon runs on with its session.
    EXPECT_FALSE(wait_until([&] { return !daemon->running(); }, 3s)) << daemon->stderr_text();
    EXPECT_EQ(daemon->pid(), pid);
    EXPECT_EQ(daemon->stderr_text().find(kRestarting), std::string::npos) << daemon->stderr_text();
    EXPECT_TRUE(lists(c, kept)) << daemon->stderr_text();
}

// On a member, the same: and a close of a session another member runs is answered with the
// record this member holds of it.
TEST(RequestTargetsCluster, AMemberAnswersThemAsAStandaloneNodeDoes) {
    TestCluster::Options options;
    options.nodes = 2;
    TestCluster cluster(options);
    ASSERT_TRUE(cluster.start_all());
    auto a = cluster.typed_client(0);
    auto b = cluster.typed_client(1);
    const Uuid elsewhere = new_shell(*b, cluster.node(1).dir->path(), "elsewhere");
    ASSERT_TRUE(lists(*a, elsewhere));
    for (const std::string& target : std::vector<std::string>{"probe", "", cluster.node(1).id.to_string() + "0"}) {
        SCOPED_TRACE("\"" + target + "\"");
        const auto ack = restart_answer(*a, target);
        EXPECT_FALSE(ack.ok);
        EXPECT_EQ(ack.message, "invalid target_node_id format");
    }
    EXPECT_EQ(close_answer(*a, {Uuid::new_v4(), elsewhere}), "record of " + elsewhere.to_string());
    for (int i : {0, 1}) EXPECT_EQ(cluster.log_text(i).find(kRestarting), std::string::npos) << cluster.log_text(i);
}

}  // namespace
}  // namespace velk::test
