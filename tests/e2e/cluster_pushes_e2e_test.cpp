// Two real velkd processes in one cluster, and what they tell without being asked: a peer that
// links hears at once which sessions run on the node and what commands it offers; a session a
// peer removes while it runs on its node is announced again at once; clients are pushed the
// projects and teams a peer changed or a snapshot brought, and session records that name the
// node running them.
#include <gtest/gtest.h>

#include <memory>

#include "e2e/shared_cluster.hpp"
#include "support/cluster_fixture.hpp"
#include "support/ws_test_client.hpp"
#include "util/uuid.hpp"
#include "wire/json/reader.hpp"

namespace velk::test {
namespace cluster_pushes {
namespace {

using namespace std::chrono_literals;

constexpr int kA = 0;
constexpr int kB = 1;

class ClusterPushesE2e : public SharedClusterTest<ClusterPushesE2e> {
protected:
    static void SetUpTestSuite() { start_shared(one_way_pair()); }

    // A project made on A; its id.
    std::string project_on_a(const std::string& name) {
        return record_id(ask(kA,
                             R"({"type":"create_project","name":)" + toml_quoted(name) + R"(,"working_dir":)" +
                                 toml_quoted(node(kA).dir->path().string()) + R"(,"run_as_users":{}})",
                             "project_created"),
                         "project");
    }
    // A client of node i that is sure to hear what changes from now on: the daemon answers the
    // auth before it subscribes the connection, and starts it with the session list after.
    std::unique_ptr<WsTestClient> listening(int i, const std::string& name) {
        auto c = connect(i, name);
        EXPECT_TRUE(c->next_of_type("session_list", 30s));
        return c;
    }
    // A shell started on node i through `c`, under a name of its own; its id.
    std::string shell(WsTestClient& c, int i) {
        const std::string name = "shell-" + Uuid::new_v4().to_string();
        c.send_text(R"({"type":"new_session","working_dir":)" + toml_quoted(node(i).dir->path().string()) +
                    R"(,"mode":"pty","name":)" + toml_quoted(name) + R"(,"command":"/bin/sh"})");
        auto created = c.created_session(name);
        EXPECT_TRUE(created);
        return created ? record_id(*created, "session") : std::string();
    }

};

// The first frame of `type` that holds `needle`.
std::optional<std::string> next_with(WsTestClient& c, const std::string& type, const std::string& needle,
                                     std::chrono::milliseconds deadline = 60s) {
    auto frame = c.next(
        [&](const WsFrame& f) {
            return !f.binary && json_string(f.data, "type") == type && f.data.find(needle) != std::string::npos;
        },
        deadline);
    if (!frame) return std::nullopt;
    return frame->data;
}

// Whether one of `frames` is of `type` and holds `needle`.
bool among(const std::vector<std::string>& frames, const std::string& type, const std::string& needle) {
    for (const auto& f : frames)
        if (json_string(f, "type") == type && f.find(needle) != std::string::npos) return true;
    return false;
}

// What a peer that links is told before anything it asks for is answered: the sessions running
// on the node (not at the next turn of the node's 30 s announcements) and the commands it offers.
TEST_F(ClusterPushesE2e, APeerThatLinksHearsAtOnceWhichSessionsRunHereAndWhatCommandsAreOffered) {
    auto a = connect(kA);
    const std::string session = shell(*a, kA);
    ASSERT_FALSE(session.empty());
    auto peer = fake_peer(node(kA).peer_port, kTestClusterToken);
    // What the node sends before its answer to a first request was sent before that request came.
    peer->skipped.clear();
    ASSERT_FALSE(forward_as_peer(*peer, R"({"type":"list_tasks"})").empty());
    EXPECT_TRUE(among(peer->skipped, "session_ownership_announce", session));
    EXPECT_TRUE(among(peer->skipped, "peer_node_commands_announce", "\"commands\":[{"));
    a->send_text(R"({"type":"kill_session","session_id":")" + session + "\"}");
}

// A member that is not the owner removes a session that runs on A, as its own change or as one
// it forwards: A keeps it, says so in its log, and announces it again before it serves anything
// else of that member.
TEST_F(ClusterPushesE2e, ASessionAPeerRemovesWhileItRunsHereIsAnnouncedAgainAtOnce) {
    const struct {
        const char* form;
        std::string (*removal)(const std::string& id);
    } forms[] = {
        {"its own removal", [](const std::string& id) { return R"({"type":"session_removed","session_id":")" + id + "\"}"; }},
        {"a forwarded removal",
         [](const std::string& id) {
             return R"({"type":"forward_mutation","mutation":{"SessionRemoved":{"session_id":")" + id + R"("}}})";
         }},
    };
    auto a = connect(kA);
    for (const auto& f : forms) {
        SCOPED_TRACE(f.form);
        const std::string session = shell(*a, kA);
        ASSERT_FALSE(session.empty());
        ASSERT_TRUE(wait_until(
            [&] { return ask(kB, R"({"type":"list_sessions"})", "session_list").find(session) != std::string::npos; },
            30s));
        auto peer = fake_peer(node(kA).peer_port, kTestClusterToken);
        peer->send_text(f.removal(session));
        // The node serves one member's messages in order: what the removal brought goes out before
        // the answer to the request sent after it. Not a listing of tasks or notes: those read only
        // the node's own records and are answered at once, ahead of what the member sent before.
        peer->skipped.clear();
        ASSERT_FALSE(forward_as_peer(*peer, R"({"type":"list_sessions"})").empty());
        EXPECT_TRUE(among(peer->skipped, "session_update", session));
        EXPECT_NE(ask(kA, R"({"type":"list_sessions"})", "session_list").find(session), std::string::npos);
        EXPECT_NE(node(kA).process->stderr_text().find(
                      "reassert: immediately re-announcing live session after refused replicated removal session_id=" +
                      session),
                  std::string::npos);
        EXPECT_NE(ask(kB, R"({"type":"list_sessions"})", "session_list").find(session), std::string::npos);
        a->send_text(R"({"type":"kill_session","session_id":")" + session + "\"}");
    }
}

// Session records pushed to clients name the node that runs the session, on that node and on
// the other one.
TEST_F(ClusterPushesE2e, PushedSessionRecordsNameTheNodeThatRunsThem) {
    auto b = listening(kB, "watcher");
    auto a = connect(kA);
    const std::string session = shell(*a, kA);
    ASSERT_FALSE(session.empty());
    const std::string a_id = node(kA).id.to_string();
    auto created = next_with(*b, "session_created", session);
    ASSERT_TRUE(created);
    EXPECT_EQ(json_field(*created, "node_id"), a_id) << *created;

    auto other = listening(kA, "other");
    a->send_text(R"({"type":"rename_session","session_id":")" + session + R"(","name":"renamed-here"})");
    auto updated = next_with(*other, "session_updated", "renamed-here");
    ASSERT_TRUE(updated);
    EXPECT_EQ(json_field(*updated, "node_id"), a_id) << *updated;
    a->send_text(R"({"type":"kill_session","session_id":")" + session + "\"}");
}

// A project another member creates, changes or deletes reaches this member's clients as it goes.
TEST_F(ClusterPushesE2e, ClientsAreToldOfProjectsAnotherMemberChanges) {
    auto b = connect(kB, "watcher");
    const std::string project = project_on_a("told-of");
    ASSERT_FALSE(project.empty());
    EXPECT_TRUE(next_with(*b, "project_updated", "\"told-of\""));
    ask(kA, R"({"type":"update_project","project_id":")" + project + R"(","name":"told-of-again"})", "project_updated");
    EXPECT_TRUE(next_with(*b, "project_updated", "\"told-of-again\""));
    ask(kA, R"({"type":"delete_project","project_id":")" + project + "\"}", "project_deleted");
    EXPECT_TRUE(next_with(*b, "project_deleted", project));
}

// B was away while A made a project and a team; B comes back first, its client connects, then A:
// A's snapshot brings both, and B's client is pushed them, and a status naming the new link.
TEST_F(ClusterPushesE2e, ARestartedMembersClientsArePushedTheProjectsAndTeamsASnapshotBrought) {
    ASSERT_TRUE(cluster_->stop(kB));
    const std::string project = project_on_a("while-away");
    const std::string dir = node(kA).dir->path().string();
    const std::string team = record_id(
        ask(kA, R"({"type":"create_team","name":"while-away","headless":true,"working_dir":)" + toml_quoted(dir) + "}",
            "team_created"),
        "team");
    ASSERT_FALSE(project.empty());
    ASSERT_FALSE(team.empty());
    ASSERT_TRUE(cluster_->stop(kA));

    cluster_->start(kB);
    ASSERT_TRUE(cluster_->wait_healthy(kB));
    auto b = connect(kB, "watcher");
    ASSERT_EQ(ask(kB, R"({"type":"list_projects"})", "project_list").find(project), std::string::npos);
    cluster_->start(kA);
    ASSERT_TRUE(cluster_->wait_healthy(kA));
    ASSERT_TRUE(cluster_->wait_linked());
    EXPECT_TRUE(next_with(*b, "project_updated", project));
    EXPECT_TRUE(next_with(*b, "team_updated", team));
    // The link that came up was told to B's client with a fresh status.
    EXPECT_NE(node(kB).process->stderr_text().find("ws: cluster_role_rx fired - pushing updated ClusterStatus"),
              std::string::npos);
}

}  // namespace
}  // namespace cluster_pushes
}  // namespace velk::test
