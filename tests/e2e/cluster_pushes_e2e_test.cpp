// Two real velkd processes in one cluster, and what they tell without being asked: a peer that
// links hears at once which sessions run on the node and what commands it offers; a session a
// peer removes while it runs on its node is announced again at once; clients are pushed the
// projects and teams a peer changed or a snapshot brought, and session records that name the
// node running them.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "e2e/cluster_steps.hpp"
#include "e2e/shared_cluster.hpp"
#include "support/cluster_fixture.hpp"
#include "support/peer_frames.hpp"
#include "support/ws_test_client.hpp"
#include "util/uuid.hpp"
#include "wire/peer_message.hpp"
#include "wire/state_mutation.hpp"

namespace velk::test {
namespace cluster_pushes {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
namespace pm = wire::peer_message;
using namespace std::chrono_literals;

constexpr int kA = 0;
constexpr int kB = 1;

class ClusterPushesE2e : public SharedClusterTest<ClusterPushesE2e> {
protected:
    static void SetUpTestSuite() { start_shared(one_way_pair()); }

    // A project made on A; its id.
    Uuid project_on_a(const std::string& name) {
        cm::CreateProject m;
        m.name = name;
        m.working_dir = node(kA).dir->path().string();
        auto created = ask<sm::ProjectCreated>(kA, m);
        return created ? created->project.id : Uuid::nil();
    }
    // A client of node i that is sure to hear what changes from now on: the daemon answers the
    // auth before it subscribes the connection, and starts it with the session list after.
    std::unique_ptr<TypedClient> listening(int i, const std::string& name) {
        auto c = connect_typed(i, name);
        EXPECT_TRUE(c->next<sm::SessionList>({}, 30s));
        return c;
    }
    // A shell started on node i through `c`, under a name of its own; its id.
    Uuid shell(TypedClient& c, int i) {
        return new_shell(c, node(i).dir->path(), "shell-" + Uuid::new_v4().to_string());
    }
    bool session_listed(int i, const Uuid& id) {
        auto list = ask<sm::SessionList>(i, wire::ClientMessage(wire::ClientMessage::Kind::ListSessions));
        return list && std::any_of(list->sessions.begin(), list->sessions.end(),
                                   [&](const wire::SessionInfo& s) { return s.id == id; });
    }
};

// Whether one of the messages the node sent on `link` before the answer it last waited for is a
// T for which `match` holds; each of them is decoded strictly.
template <typename T>
bool sent_before(const WsTestClient& link, const std::function<bool(const T&)>& match) {
    bool found = false;
    for (const auto& frame : link.skipped)
        if (const auto m = decode_peer_strictly(frame))
            if (const auto* t = m->get_if<T>(); t && match(*t)) found = true;
    return found;
}

// What a peer that links is told before anything it asks for is answered: the sessions running
// on the node (not at the next turn of the node's 30 s announcements) and the commands it offers.
TEST_F(ClusterPushesE2e, APeerThatLinksHearsAtOnceWhichSessionsRunHereAndWhatCommandsAreOffered) {
    auto a = connect_typed(kA);
    const Uuid session_id = shell(*a, kA);
    ASSERT_FALSE(session_id.is_nil());
    const std::string session = session_id.to_string();
    auto peer = fake_peer(node(kA).peer_port, kTestClusterToken);
    // What the node sends before its answer to a first request was sent before that request came.
    peer->skipped.clear();
    ASSERT_FALSE(forwarded_replies(*peer, wire::ClientMessage(wire::ClientMessage::Kind::ListTasks)).empty());
    EXPECT_TRUE(sent_before<pm::SessionOwnershipAnnounce>(*peer, [&](const pm::SessionOwnershipAnnounce& a) {
        return std::find(a.sessions.begin(), a.sessions.end(), session_id) != a.sessions.end();
    }));
    EXPECT_TRUE(sent_before<pm::PeerNodeCommandsAnnounce>(
        *peer, [](const pm::PeerNodeCommandsAnnounce& a) { return !a.commands.empty(); }));
    kill_session(*a, session_id);
}

// A member that is not the owner removes a session that runs on A, as its own change or as one
// it forwards: A keeps it, says so in its log, and announces it again before it serves anything
// else of that member.
TEST_F(ClusterPushesE2e, ASessionAPeerRemovesWhileItRunsHereIsAnnouncedAgainAtOnce) {
    const struct {
        const char* form;
        wire::PeerMessage (*removal)(const Uuid& id);
    } forms[] = {
        {"its own removal", [](const Uuid& id) { return wire::PeerMessage(pm::SessionRemoved{id}); }},
        {"a forwarded removal",
         [](const Uuid& id) {
             return wire::PeerMessage(pm::ForwardMutation{wire::state_mutation::SessionRemoved{id}});
         }},
    };
    auto a = connect_typed(kA);
    for (const auto& f : forms) {
        SCOPED_TRACE(f.form);
        const Uuid session_id = shell(*a, kA);
        ASSERT_FALSE(session_id.is_nil());
        const std::string session = session_id.to_string();
        ASSERT_TRUE(wait_until([&] { return session_listed(kB, session_id); }, 30s));
        auto peer = fake_peer(node(kA).peer_port, kTestClusterToken);
        send_peer(*peer, f.removal(session_id));
        // The node serves one member's messages in order: what the removal brought goes out before
        // the answer to the request sent after it. Not a listing of tasks or notes: those read only
        // the node's own records and are answered at once, ahead of what the member sent before.
        peer->skipped.clear();
        ASSERT_FALSE(forwarded_replies(*peer, wire::ClientMessage(wire::ClientMessage::Kind::ListSessions)).empty());
        EXPECT_TRUE(sent_before<pm::SessionUpserted>(
            *peer, [&](const pm::SessionUpserted& u) { return u.session.info.id == session_id; }));
        EXPECT_TRUE(session_listed(kA, session_id));
        EXPECT_NE(node(kA).process->stderr_text().find(
                      "reassert: immediately re-announcing live session after refused replicated removal session_id=" +
                      session),
                  std::string::npos);
        EXPECT_TRUE(session_listed(kB, session_id));
        kill_session(*a, session_id);
    }
}

// Session records pushed to clients name the node that runs the session, on that node and on
// the other one.
TEST_F(ClusterPushesE2e, PushedSessionRecordsNameTheNodeThatRunsThem) {
    auto b = listening(kB, "watcher");
    auto a = connect_typed(kA);
    const Uuid session = shell(*a, kA);
    ASSERT_FALSE(session.is_nil());
    const Uuid a_id = node(kA).id;
    auto created =
        b->next<sm::SessionCreated>([&](const sm::SessionCreated& m) { return m.session.id == session; }, 60s);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->session.node_id, a_id);

    auto other = listening(kA, "other");
    a->send(cm::RenameSession{session, "renamed-here"});
    auto updated = other->next<sm::SessionUpdated>(
        [&](const sm::SessionUpdated& m) { return m.session.id == session && m.session.name == "renamed-here"; }, 60s);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated->session.node_id, a_id);
    kill_session(*a, session);
}

// A client of A following a session that runs on B hears that it ended once, though it learns it
// both from the session's output and from A's own announcement; a client that does not follow
// it is told too.
TEST_F(ClusterPushesE2e, AFollowerOfAnotherNodesSessionIsToldOnceThatItEnded) {
    auto b = connect_typed(kB);
    const Uuid ends = shell(*b, kB), marker = shell(*b, kB);
    ASSERT_FALSE(ends.is_nil());
    ASSERT_FALSE(marker.is_nil());
    ASSERT_TRUE(wait_until([&] { return session_listed(kA, ends) && session_listed(kA, marker); }, 30s));
    auto follower = listening(kA, "follower");
    auto watcher = listening(kA, "watcher");
    ASSERT_TRUE(subscribe(*follower, ends));

    ASSERT_TRUE(claim(*b, ends));
    type_into(*b, ends, "exit\n");
    ASSERT_TRUE(wait_until([&] { return !session_listed(kA, ends); }, 30s));
    // A's announcements reach each client in order: the marker's end comes after the first one's.
    kill_session(*b, marker);
    for (auto* c : {follower.get(), watcher.get()}) {
        std::size_t told = 0;
        bool marked = false;
        while (auto m = c->read(60s)) {
            const auto* killed = m->get_if<sm::SessionKilled>();
            if (!killed) continue;
            if (killed->session_id == ends) ++told;
            if (killed->session_id == marker) {
                marked = true;
                break;
            }
        }
        EXPECT_TRUE(marked);
        EXPECT_EQ(told, 1u) << (c == follower.get() ? "follower" : "watcher");
    }
}

// A client of A that follows and stops following a session of B changes how many follow it, and
// A's list shows the count; no client of A is told of the session again for it.
TEST_F(ClusterPushesE2e, FollowingAnotherNodesSessionTellsNoClientOfItAgain) {
    auto b = connect_typed(kB);
    const Uuid session = shell(*b, kB);
    ASSERT_FALSE(session.is_nil());
    ASSERT_TRUE(wait_until([&] { return session_listed(kA, session); }, 30s));
    auto watcher = listening(kA, "watcher");
    auto follower = connect_typed(kA, "follower");
    auto followed_by = [&](std::uint32_t count) {
        return wait_until(
            [&] {
                auto list = ask<sm::SessionList>(kA, wire::ClientMessage(wire::ClientMessage::Kind::ListSessions));
                return list &&
                       std::any_of(list->sessions.begin(), list->sessions.end(), [&](const wire::SessionInfo& s) {
                           return s.id == session && s.attached_clients == count;
                       });
            },
            30s);
    };
    ASSERT_TRUE(subscribe(*follower, session));
    EXPECT_TRUE(followed_by(1));
    follower->send(cm::UnsubscribeOutput{session});
    ASSERT_TRUE(follower->next<sm::Detached>({}, 30s));
    EXPECT_TRUE(followed_by(0));
    ASSERT_TRUE(subscribe(*follower, session));
    EXPECT_TRUE(followed_by(1));

    // A rename is told, after whatever the subscriptions brought.
    b->send(cm::RenameSession{session, "renamed-on-b"});
    for (auto* c : {watcher.get(), follower.get()}) {
        std::size_t told_again = 0;
        bool renamed = false;
        while (auto m = c->read(60s)) {
            const auto* created = m->get_if<sm::SessionCreated>();
            if (!created || created->session.id != session) continue;
            if (created->session.name == "renamed-on-b") {
                renamed = true;
                break;
            }
            ++told_again;
        }
        EXPECT_TRUE(renamed);
        EXPECT_EQ(told_again, 0u) << (c == watcher.get() ? "watcher" : "follower");
    }
    kill_session(*b, session);
}

// A project another member creates, changes or deletes reaches this member's clients as it goes.
TEST_F(ClusterPushesE2e, ClientsAreToldOfProjectsAnotherMemberChanges) {
    auto b = connect_typed(kB, "watcher");
    const auto named = [](const std::string& name) {
        return std::function<bool(const sm::ProjectUpdated&)>(
            [name](const sm::ProjectUpdated& m) { return m.project.name == name; });
    };
    const Uuid project = project_on_a("told-of");
    ASSERT_FALSE(project.is_nil());
    EXPECT_TRUE(b->next<sm::ProjectUpdated>(named("told-of"), 60s));
    cm::UpdateProject rename;
    rename.project_id = project;
    rename.name = "told-of-again";
    ask<sm::ProjectUpdated>(kA, rename);
    EXPECT_TRUE(b->next<sm::ProjectUpdated>(named("told-of-again"), 60s));
    ask<sm::ProjectDeleted>(kA, cm::DeleteProject{project});
    EXPECT_TRUE(b->next<sm::ProjectDeleted>([&](const sm::ProjectDeleted& m) { return m.project_id == project; }, 60s));
}

// B was away while A made a project and a team; B comes back first, its client connects, then A:
// A's snapshot brings both, and B's client is pushed them, and a status naming the new link.
TEST_F(ClusterPushesE2e, ARestartedMembersClientsArePushedTheProjectsAndTeamsASnapshotBrought) {
    ASSERT_TRUE(cluster_->stop(kB));
    const Uuid project = project_on_a("while-away");
    cm::CreateTeam create_team;
    create_team.name = "while-away";
    create_team.headless = true;
    create_team.working_dir = node(kA).dir->path().string();
    auto team = ask<sm::TeamCreated>(kA, create_team);
    ASSERT_FALSE(project.is_nil());
    ASSERT_TRUE(team);
    const Uuid team_id = team->team.id;
    ASSERT_TRUE(cluster_->stop(kA));

    cluster_->start(kB);
    ASSERT_TRUE(cluster_->wait_healthy(kB));
    auto b = connect_typed(kB, "watcher");
    auto projects = ask<sm::ProjectList>(kB, wire::ClientMessage(wire::ClientMessage::Kind::ListProjects));
    ASSERT_TRUE(projects);
    ASSERT_TRUE(std::none_of(projects->projects.begin(), projects->projects.end(),
                             [&](const wire::Project& p) { return p.id == project; }));
    cluster_->start(kA);
    ASSERT_TRUE(cluster_->wait_healthy(kA));
    ASSERT_TRUE(cluster_->wait_linked());
    EXPECT_TRUE(b->next<sm::ProjectUpdated>([&](const sm::ProjectUpdated& m) { return m.project.id == project; }, 60s));
    EXPECT_TRUE(b->next<sm::TeamUpdated>([&](const sm::TeamUpdated& m) { return m.team.id == team_id; }, 60s));
    // The link that came up was told to B's client with a fresh status.
    EXPECT_NE(node(kB).process->stderr_text().find("ws: cluster_role_rx fired - pushing updated ClusterStatus"),
              std::string::npos);
}

}  // namespace
}  // namespace cluster_pushes
}  // namespace velk::test
