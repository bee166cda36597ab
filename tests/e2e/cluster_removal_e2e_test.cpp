// Records removed while a member was down stay removed when it comes back: a project, a team, an
// SSH connection and credential and an agent document made on A and known on B and C are deleted
// on A while C is stopped; once C is back and the members have exchanged snapshots, no node lists
// them, C's own copies are gone too, and they stay gone after C restarts again. So too when A
// itself is killed right after the removals and C comes back to A alone. And what a snapshot lacks
// for being copied a moment before it was made is not taken for removed, nor a team its node had
// stored a moment before it merged the snapshot. A killed session stays out of a member's stale
// copies, also once the wall clock has jumped. And a member whose start is slow to restore its
// projects does not bring back one deleted while it was down.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>

#include "daemon/db/database.hpp"
#include "daemon/db/projects.hpp"
#include "e2e/cluster_steps.hpp"
#include "support/cluster_fixture.hpp"
#include "support/typed_client.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"
#include "wire/messages.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
using Request = wire::ClientMessage::Kind;
using Reply = wire::ServerMessage::Kind;

struct Kind {
    std::string name;
    Request list;
    Reply list_reply;
};

const Kind kProject{"project", Request::ListProjects, Reply::ProjectList};
const Kind kTeam{"team", Request::ListTeams, Reply::TeamList};
const Kind kSsh{"ssh connection", Request::ListSshConnections, Reply::SshConnections};
const Kind kCredential{"ssh credential", Request::ListSshCredentials, Reply::SshCredentials};
const Kind kDoc{"agent document", Request::ListAgentDocs, Reply::AgentDocs};
const Kind kSession{"session", Request::ListSessions, Reply::SessionList};
using Records = std::vector<std::pair<Kind, std::string>>;

class RemovalTest : public ::testing::Test {
protected:
    explicit RemovalTest(TestCluster::Options o) : cluster_(std::move(o)) {}
    static TestCluster::Options options(int nodes) {
        TestCluster::Options o;
        o.nodes = nodes;
        o.token = kTestToken;
        o.cluster_token = kTestClusterToken;
        return o;
    }
    void SetUp() override { ASSERT_TRUE(cluster_.start_all()); }
    void TearDown() override {
        if (HasFailure()) std::cerr << cluster_.logs();
    }

    // The first reply of kind `type` (or an error) to `request` on node i.
    wire::ServerMessage ask(int i, const wire::ClientMessage& request, Reply type) {
        auto c = cluster_.typed_client(i);
        c->send(request);
        auto reply = c->next_matching(
            [&](const wire::ServerMessage& m) {
                const auto k = m.kind();
                return k == type || k == Reply::Error || k == Reply::SshError || k == Reply::AgentDocError;
            },
            30s);
        EXPECT_TRUE(reply) << wire::serialize_client_message(request);
        return reply ? std::move(*reply) : wire::ServerMessage(Reply::Unknown);
    }
    // The ids of the records a listing holds.
    static std::set<std::string> ids_in(const wire::ServerMessage& m) {
        std::set<std::string> ids;
        if (const auto* l = m.get_if<sm::ProjectList>())
            for (const auto& r : l->projects) ids.insert(r.id.to_string());
        if (const auto* l = m.get_if<sm::TeamList>())
            for (const auto& r : l->teams) ids.insert(r.id.to_string());
        if (const auto* l = m.get_if<sm::SshConnections>())
            for (const auto& r : l->connections) ids.insert(r.id.to_string());
        if (const auto* l = m.get_if<sm::SshCredentials>())
            for (const auto& r : l->credentials) ids.insert(r.id.to_string());
        if (const auto* l = m.get_if<sm::AgentDocs>())
            for (const auto& r : l->docs) ids.insert(r.id.to_string());
        if (const auto* l = m.get_if<sm::SessionList>())
            for (const auto& r : l->sessions) ids.insert(r.id.to_string());
        return ids;
    }
    std::string create_project(int i, const std::string& name) {
        cm::CreateProject m;
        m.name = name;
        m.working_dir = cluster_.node(i).dir->path().string();
        const auto reply = ask(i, m, Reply::ProjectCreated);
        const auto* created = reply.get_if<sm::ProjectCreated>();
        return created ? created->project.id.to_string() : "";
    }
    std::string create_team(int i, const std::string& name) {
        cm::CreateTeam m;
        m.name = name;
        m.headless = true;
        m.working_dir = cluster_.node(i).dir->path().string();
        const auto reply = ask(i, m, Reply::TeamCreated);
        const auto* created = reply.get_if<sm::TeamCreated>();
        return created ? created->team.id.to_string() : "";
    }
    bool listed(int i, const Kind& kind, const std::string& id) {
        return ids_in(ask(i, wire::ClientMessage(kind.list), kind.list_reply)).contains(id);
    }
    // The sessions node i lists.
    std::vector<wire::SessionInfo> sessions_on(int i) {
        const auto reply = ask(i, wire::ClientMessage(Request::ListSessions), Reply::SessionList);
        const auto* list = reply.get_if<sm::SessionList>();
        return list ? list->sessions : std::vector<wire::SessionInfo>{};
    }
    // The name node i lists session `id` under; empty when it lists no such session.
    std::string session_name_on(int i, const Uuid& id) {
        for (const auto& session : sessions_on(i))
            if (session.id == id) return session.name.value_or("");
        return {};
    }
    // Whether `ids` (by kind) are listed on node i: all of them, or none.
    bool all_listed(int i, const std::vector<std::pair<Kind, std::string>>& ids, bool expected) {
        for (const auto& [kind, id] : ids)
            if (listed(i, kind, id) != expected) {
                last_miss_ = kind.name + " " + id + " on node " + std::to_string(i);
                return false;
            }
        return true;
    }
    std::size_t snapshots_from(int i, int from) {
        const std::string log = cluster_.process(i).stderr_text(),
                          needle = "from=" + cluster_.node(from).id.to_string();
        std::size_t n = 0;
        for (auto at = log.find("applying full state snapshot"); at != std::string::npos;
             at = log.find("applying full state snapshot", at + 1))
            n += log.substr(at, log.find('\n', at) - at).find(needle) != std::string::npos;
        return n;
    }

    // A project, a team, an SSH connection and credential and an agent document made on node i.
    Records make_records(int i) {
        const std::string project_id = create_project(i, "short-lived");
        const std::string team_id = create_team(i, "short-lived");
        const std::string ssh_id = save_ssh_connection(i);
        const Uuid doc = Uuid::new_v4();
        const SystemTime long_ago = parse_rfc3339("2020-01-01T00:00:00Z");
        ask(i,
            cm::SaveAgentDoc{wire::AgentDocRecord{doc,
                                                  wire::AgentDocScope{wire::agent_doc_scope::Project{doc}},
                                                  {wire::AgentDocTarget{"claude", "CLAUDE.md", "x", true}},
                                                  long_ago,
                                                  long_ago}},
            Reply::AgentDocSaved);
        return {{kProject, project_id},
                {kTeam, team_id},
                {kSsh, ssh_id},
                {kDoc, doc.to_string()},
                {kCredential, save_ssh_credential(i)}};
    }
    // An SSH connection and a credential saved on node i under the times their client gave, long past.
    std::string save_ssh_connection(int i) {
        cm::SaveSshConnection m;
        m.connection = ssh_connection("short-lived");
        ask(i, m, Reply::SshConnectionSaved);
        return m.connection.id.to_string();
    }
    std::string save_ssh_credential(int i) {
        cm::SaveSshCredential m;
        m.credential.id = Uuid::new_v4();
        m.credential.name = "short-lived";
        m.credential.kind = wire::SshCredentialKind::Password;
        m.credential.created_at = m.credential.updated_at = parse_rfc3339("2026-01-02T03:04:05Z");
        m.secret = "hunter22";
        ask(i, m, Reply::SshCredentialSaved);
        return m.credential.id.to_string();
    }
    // Deletes them on node i, each answered.
    void delete_records(int i, const Records& records) {
        const auto id = [&](std::size_t n) { return Uuid::parse(records[n].second); };
        ask(i, cm::DeleteProject{id(0)}, Reply::ProjectDeleted);
        ask(i, cm::DeleteTeam{id(1)}, Reply::TeamDeleted);
        ask(i, cm::DeleteSshConnection{id(2), std::nullopt}, Reply::SshConnectionDeleted);
        ask(i, cm::DeleteAgentDoc{id(3)}, Reply::AgentDocDeleted);
        ask(i, cm::DeleteSshCredential{id(4), std::nullopt}, Reply::SshCredentialDeleted);
    }
    // Once a project made on each side after they linked is listed on the other, the snapshots
    // the link carried both ways have been applied.
    void wait_exchanged(int a, int b, const std::string& tag) {
        const std::string from_b = create_project(b, "after-b-" + tag);
        const std::string from_a = create_project(a, "after-a-" + tag);
        ASSERT_TRUE(wait_until([&] { return listed(a, kProject, from_b); }, 60s));
        ASSERT_TRUE(wait_until([&] { return listed(b, kProject, from_a); }, 60s));
    }

    // Member `member` (a link of the test's own) links to node i and sends `state` as its
    // snapshot, with a project of its own added: once node i lists that project, it has merged it.
    void merge_from_member(int i, const Uuid& member, wire::ReplicatedState state) {
        wire::Project marker;
        marker.id = Uuid::new_v4();
        marker.name = "after-" + member.to_string();
        marker.working_dir = cluster_.node(i).dir->path().string();
        marker.created_at = marker.updated_at = now_utc();
        marker.node_id = member;
        state.version = 1;
        state.projects[marker.id] = marker;
        auto link = fake_peer(cluster_.node(i).peer_port, kTestClusterToken, member);
        link->send_text(
            wire::serialize_peer_message(wire::PeerMessage(wire::peer_message::StateSnapshot{std::move(state)})));
        ASSERT_TRUE(wait_until([&] { return listed(i, kProject, marker.id.to_string()); }, 60s));
    }

    TestCluster cluster_;
    std::string last_miss_;  // what all_listed last found otherwise than expected
};

class ClusterRemovalE2e : public RemovalTest {
protected:
    ClusterRemovalE2e() : RemovalTest(options(3)) {}
};

// Two members, whose removal marks are saved only by the deletions that leave them.
class ClusterRemovalCrashE2e : public RemovalTest {
protected:
    ClusterRemovalCrashE2e() : RemovalTest(crash_options()) {}
    static TestCluster::Options crash_options() {
        auto o = options(2);
        o.binary = VELKD_TESTING_BINARY;
        o.env["VELKD_TEST_HOLD_REMOVAL_MARK_SAVES"] = "1";
        return o;
    }
};

// Two members that wait at one step (`hook` names it) while a file the test makes is absent.
class HeldAtAStep : public RemovalTest {
protected:
    explicit HeldAtAStep(const std::string& hook)
        : HeldAtAStep(hook, std::filesystem::temp_directory_path() / ("velk-release-" + Uuid::new_v4().to_string())) {}
    ~HeldAtAStep() override { std::filesystem::remove(release_); }
    void release() { std::ofstream(release_).put('\n'); }
    void hold() { std::filesystem::remove(release_); }
    std::string name_on(int i, const std::string& id) {
        const auto reply = ask(i, wire::ClientMessage(Request::ListProjects), Reply::ProjectList);
        if (const auto* list = reply.get_if<sm::ProjectList>())
            for (const auto& p : list->projects)
                if (p.id.to_string() == id) return p.name;
        return "<none>";
    }

private:
    HeldAtAStep(const std::string& hook, std::filesystem::path release)
        : RemovalTest(held_options(hook, release)), release_(std::move(release)) {}
    static TestCluster::Options held_options(const std::string& hook, const std::filesystem::path& release) {
        auto o = options(2);
        o.binary = VELKD_TESTING_BINARY;
        o.env[hook] = release.string();
        return o;
    }
    std::filesystem::path release_;
};

// Deletions wait once the project has left the deleting node's registry.
class ClusterDeletionHeldE2e : public HeldAtAStep {
protected:
    ClusterDeletionHeldE2e() : HeldAtAStep("VELKD_TEST_PROJECT_DELETE_WAITS_FOR") {}
};

// Changes wait once the replicated state took them, before they are stored.
class ClusterStoreHeldE2e : public HeldAtAStep {
protected:
    ClusterStoreHeldE2e() : HeldAtAStep("VELKD_TEST_PROJECT_STORE_WAITS_FOR") {}
};

TEST_F(ClusterRemovalE2e, RecordsRemovedWhileAMemberWasDownStayRemovedWhenItReturns) {
    const Records ids = make_records(0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(wait_until([&] { return all_listed(i, ids, true); }, 60s)) << last_miss_;

    cluster_.stop(2);
    ASSERT_TRUE(cluster_.wait_peers(0, 1));
    delete_records(0, ids);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(wait_until([&] { return all_listed(i, ids, false); }, 60s)) << last_miss_;

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "C back" : "C restarted again");
        const std::size_t a_had = snapshots_from(0, 2);
        if (round == 0) {
            cluster_.start(2);
            ASSERT_TRUE(cluster_.wait_healthy(2));
            ASSERT_TRUE(cluster_.wait_linked());
        } else {
            ASSERT_TRUE(cluster_.restart(2));
        }
        // Both ways of the link carried a snapshot, C's own copies included (C's log is its new run's).
        ASSERT_TRUE(wait_until([&] { return snapshots_from(0, 2) > a_had && snapshots_from(2, 0) >= 1; }, 60s));
        // A change made after the snapshots on each side of the link arrives after them: once it
        // is listed, the snapshots have been applied.
        const std::string from_c = create_project(2, "after-c-" + std::to_string(round));
        const std::string from_a = create_project(0, "after-a-" + std::to_string(round));
        ASSERT_TRUE(wait_until([&] { return listed(0, kProject, from_c) && listed(1, kProject, from_c); }, 60s));
        ASSERT_TRUE(wait_until([&] { return listed(2, kProject, from_a); }, 60s));
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(all_listed(i, ids, false)) << last_miss_;
    }
}

// A removes them and is killed at once, before any mark was saved apart from its deletions: once
// C, which missed the removals, links to A again, neither lists them.
TEST_F(ClusterRemovalCrashE2e, RemovalsAnsweredRightBeforeAKillStayWhenAMemberThatMissedThemReturns) {
    const Records ids = make_records(0);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(wait_until([&] { return all_listed(i, ids, true); }, 60s)) << last_miss_;
    cluster_.stop(1);
    ASSERT_TRUE(cluster_.wait_peers(0, 0));
    delete_records(0, ids);
    cluster_.process(0).signal(SIGKILL);
    ASSERT_EQ(cluster_.process(0).wait_exit(60s), 128 + SIGKILL);

    cluster_.start(0);
    ASSERT_TRUE(cluster_.wait_healthy(0));
    EXPECT_TRUE(all_listed(0, ids, false)) << last_miss_;
    cluster_.start(1);
    ASSERT_TRUE(cluster_.wait_healthy(1));
    ASSERT_TRUE(cluster_.wait_linked());
    wait_exchanged(0, 1, "back");
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(all_listed(i, ids, false)) << last_miss_;
}

// A saves an SSH connection and a credential under times their client gave, long past, and tells
// G (a link of the test's own) of them, each stamped with A's clock as it is told. A deletes them,
// answers, and is killed before it saved any mark but its deletions'. The copies G sends in its
// snapshot once it links to A again are no later than the removals, and stay out.
TEST_F(ClusterRemovalCrashE2e, SshRecordsDeletedRightBeforeAKillStayOutOfAMembersCopiesOfThem) {
    cluster_.stop(1);
    ASSERT_TRUE(cluster_.wait_peers(0, 0));
    const Uuid g_id = Uuid::new_v4();
    auto g = fake_peer(cluster_.node(0).peer_port, kTestClusterToken, g_id);
    namespace pm = wire::peer_message;
    wire::ReplicatedState held;
    const std::string connection = save_ssh_connection(0);
    auto told = g->read_type("ssh_connection_upserted", 30s);
    ASSERT_TRUE(told);
    const auto record = wire::deserialize_peer_message(*told).get_if<pm::SshConnectionUpserted>()->record;
    held.ssh_connections[record.id] = record;
    const std::string credential = save_ssh_credential(0);
    told = g->read_type("ssh_credential_upserted", 30s);
    ASSERT_TRUE(told);
    const auto key = wire::deserialize_peer_message(*told).get_if<pm::SshCredentialUpserted>()->record;
    held.ssh_credentials[key.id] = key;

    ask(0, cm::DeleteSshConnection{Uuid::parse(connection), std::nullopt}, Reply::SshConnectionDeleted);
    ask(0, cm::DeleteSshCredential{Uuid::parse(credential), std::nullopt}, Reply::SshCredentialDeleted);
    cluster_.process(0).signal(SIGKILL);
    ASSERT_EQ(cluster_.process(0).wait_exit(60s), 128 + SIGKILL);
    cluster_.start(0);
    ASSERT_TRUE(cluster_.wait_healthy(0));

    merge_from_member(0, g_id, std::move(held));
    EXPECT_FALSE(listed(0, kSsh, connection));
    EXPECT_FALSE(listed(0, kCredential, credential));
}

// B was down for the deletion and links again while A deletes: B's snapshot, still holding the
// project, is merged on A between A's local removal and its answer. A answers the deletion, and
// neither node lists the project afterwards.
TEST_F(ClusterDeletionHeldE2e, ASnapshotMergedDuringADeletionDoesNotBringTheProjectBack) {
    const std::string id = create_project(0, "deleted-mid-snapshot");
    ASSERT_TRUE(wait_until([&] { return listed(1, kProject, id); }, 60s));
    cluster_.stop(1);
    ASSERT_TRUE(cluster_.wait_peers(0, 0));

    auto deleter = cluster_.typed_client(0);
    deleter->send(cm::DeleteProject{Uuid::parse(id)});
    const std::size_t a_had = snapshots_from(0, 1);
    cluster_.start(1);
    ASSERT_TRUE(cluster_.wait_healthy(1));
    ASSERT_TRUE(wait_until([&] { return snapshots_from(0, 1) > a_had; }, 60s));
    // A change B makes after its snapshot reaches A after it: once A lists it, A has merged B's copy.
    const std::string from_b = create_project(1, "after-b");
    ASSERT_TRUE(wait_until([&] { return listed(0, kProject, from_b); }, 60s));
    release();
    ASSERT_TRUE(deleter->next<sm::ProjectDeleted>({}, 30s));

    EXPECT_FALSE(listed(0, kProject, id));
    EXPECT_TRUE(wait_until([&] { return !listed(1, kProject, id); }, 30s));
    wait_exchanged(0, 1, "after");
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(listed(i, kProject, id)) << "node " << i;
}

// What node 1 sends a peer link of the test's own as its state: its copy of session `id`.
wire::SessionSnapshot copy_on_link(WsTestClient& link, const Uuid& id) {
    auto text = link.read_type("state_snapshot", 30s);
    EXPECT_TRUE(text);
    if (!text) return {};
    auto message = wire::deserialize_peer_message(*text);
    const auto& sessions = message.get_if<wire::peer_message::StateSnapshot>()->state.sessions;
    EXPECT_TRUE(sessions.contains(id));
    return sessions.contains(id) ? sessions.at(id) : wire::SessionSnapshot{};
}

// A peer's snapshot holding only `session`.
std::string snapshot_of(const wire::SessionSnapshot& session) {
    wire::ReplicatedState state;
    state.version = 1;
    state.sessions[session.info.id] = session;
    return wire::serialize_peer_message(wire::PeerMessage(wire::peer_message::StateSnapshot{std::move(state)}));
}

class ClusterSessionMarkE2e : public RemovalTest {
protected:
    ClusterSessionMarkE2e() : RemovalTest(options(2)) {}
    // A session named `name` that A runs, answered to A's client; empty when it was not.
    std::optional<Uuid> session_on_a(const std::string& name) {
        auto a = cluster_.typed_client(0);
        const Uuid id = new_shell(*a, cluster_.node(0).dir->path(), name);
        if (id.is_nil()) return std::nullopt;
        return id;
    }
    // Member `member` links to C and sends a snapshot holding `session`, which C has merged on return.
    void merge_on_c(const Uuid& member, const wire::SessionSnapshot& session) {
        wire::ReplicatedState state;
        state.sessions[session.info.id] = session;
        merge_from_member(1, member, std::move(state));
    }
};

// A runs a session that C knows. Two members (links of the test's own on C) hold copies of it:
// F one from before A renamed it, G one from after. F's snapshot leaves C with the older copy;
// then A kills the session, and C marks it removed. G, as a member thawed from SIGSTOP would,
// sends its snapshot with the newer copy: C still lists the session as gone, as A does.
TEST_F(ClusterSessionMarkE2e, AMembersStaleCopyDoesNotBringAKilledSessionBack) {
    const auto started = session_on_a("marked-" + Uuid::new_v4().to_string());
    ASSERT_TRUE(started);
    const Uuid id = *started;
    ASSERT_TRUE(wait_until([&] { return listed(1, kSession, id.to_string()); }, 60s));

    // Each link sends at once, before C could take it for silent.
    const int c_port = cluster_.node(1).peer_port;
    const Uuid f_id = Uuid::new_v4(), g_id = Uuid::new_v4();
    const auto older = copy_on_link(*fake_peer(c_port, kTestClusterToken, f_id), id);
    ask(0, cm::RenameSession{id, "renamed"}, Reply::SessionUpdated);
    ASSERT_TRUE(wait_until([&] { return session_name_on(1, id) == "renamed"; }, 60s));
    const auto newer = copy_on_link(*fake_peer(c_port, kTestClusterToken, g_id), id);
    ASSERT_GT(newer.generation, older.generation);

    auto f = fake_peer(c_port, kTestClusterToken, f_id);
    f->send_text(snapshot_of(older));
    ask(0, cm::KillSession{id}, Reply::SessionKilled);
    ASSERT_TRUE(wait_until([&] { return !listed(1, kSession, id.to_string()); }, 60s));

    merge_on_c(g_id, newer);
    EXPECT_FALSE(listed(1, kSession, id.to_string()));
    EXPECT_FALSE(listed(0, kSession, id.to_string()));
}

// C's wall clock runs through the clock shim, which the test steps.
class ClusterSessionMarkClockE2e : public ClusterSessionMarkE2e {
protected:
    void SetUp() override {
        step_clock(0s);
        cluster_.start(1, {{"LD_PRELOAD", VELK_CLOCK_SHIM}, {"VELK_TEST_CLOCK_FILE", clock_file().string()}});
        cluster_.start(0);
        ASSERT_TRUE(cluster_.wait_healthy(0) && cluster_.wait_healthy(1));
        ASSERT_TRUE(cluster_.wait_linked());
    }
    std::filesystem::path clock_file() { return cluster_.node(1).dir->path() / "clock"; }
    // C's clock runs `offset` from the machine's from now on.
    void step_clock(std::chrono::seconds offset) { set_clock_offset(clock_file(), offset); }
};

// A kills a session C knows, and C's clock then jumps ten minutes ahead: a member G that held a
// copy from before the kill still does not bring it back on C.
TEST_F(ClusterSessionMarkClockE2e, AKilledSessionStaysOutAfterTheClockJumpsAhead) {
    const auto started = session_on_a("stepped-" + Uuid::new_v4().to_string());
    ASSERT_TRUE(started);
    const Uuid id = *started;
    ASSERT_TRUE(wait_until([&] { return listed(1, kSession, id.to_string()); }, 60s));
    const Uuid g_id = Uuid::new_v4();
    const auto held = copy_on_link(*fake_peer(cluster_.node(1).peer_port, kTestClusterToken, g_id), id);

    ask(0, cm::KillSession{id}, Reply::SessionKilled);
    ASSERT_TRUE(wait_until([&] { return !listed(1, kSession, id.to_string()); }, 60s));
    step_clock(600s);
    merge_on_c(g_id, held);
    EXPECT_FALSE(listed(1, kSession, id.to_string()));
}

// A renames a session it runs while a member G (a link of the test's own on C) still holds the
// copy from before, as a member frozen by SIGSTOP meanwhile does. G's snapshot, sent as it links
// again, leaves C with the name A gave: G's copy is of an earlier generation than C's.
TEST_F(ClusterSessionMarkE2e, AMembersOlderCopyDoesNotUndoTheOwnersRename) {
    const std::string name = "before-" + Uuid::new_v4().to_string();
    const auto started = session_on_a(name);
    ASSERT_TRUE(started);
    const Uuid id = *started;
    ASSERT_TRUE(wait_until([&] { return session_name_on(1, id) == name; }, 60s));

    const int c_port = cluster_.node(1).peer_port;
    const Uuid g_id = Uuid::new_v4();
    const auto older = copy_on_link(*fake_peer(c_port, kTestClusterToken, g_id), id);
    ask(0, cm::RenameSession{id, "renamed"}, Reply::SessionUpdated);
    ASSERT_TRUE(wait_until([&] { return session_name_on(1, id) == "renamed"; }, 60s));

    merge_on_c(g_id, older);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(session_name_on(i, id), "renamed") << "node " << i;
}

// A renames a project and is killed before it stored the rename. B must not have heard of it: a
// member holding a change its node lost keeps it for good from the members its node's gossip
// missed (cut off from it then), for the node's snapshot after its restart lacks it and nobody
// else tells them. Both nodes end with the name A had stored.
TEST_F(ClusterStoreHeldE2e, AChangeItsNodeLostBeforeStoringItReachesNoPeer) {
    release();
    const std::string id = create_project(0, "stored-name");
    ASSERT_TRUE(wait_until([&] { return listed(1, kProject, id); }, 60s));

    hold();
    auto renamer = cluster_.typed_client(0);
    cm::UpdateProject rename;
    rename.project_id = Uuid::parse(id);
    rename.name = "lost-name";
    renamer->send(rename);
    // A change A makes after the rename reaches B after anything A sent of the rename.
    const std::string marker = create_team(0, "after-rename");
    ASSERT_TRUE(wait_until([&] { return listed(1, kTeam, marker); }, 60s));
    EXPECT_EQ(name_on(1, id), "stored-name");

    cluster_.process(0).signal(SIGKILL);
    ASSERT_EQ(cluster_.process(0).wait_exit(60s), 128 + SIGKILL);
    release();
    cluster_.start(0);
    ASSERT_TRUE(cluster_.wait_healthy(0));
    ASSERT_TRUE(cluster_.wait_linked());
    wait_exchanged(0, 1, "back");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(name_on(i, id), "stored-name") << "node " << i;
}

// Changes wait once their node stored them, before the replicated state takes them.
class ClusterStoredHeldE2e : public HeldAtAStep {
protected:
    ClusterStoredHeldE2e() : HeldAtAStep("VELKD_TEST_PROJECT_STORED_WAITS_FOR") {}
    // The name node i's database holds for the project (read beside the running daemon).
    std::string stored_name(int i, const std::string& id) {
        auto db = db::Database::open(cluster_.process(i).data_dir() / "data.sqlite3");
        for (const auto& row : db::db_load_projects(*db))
            if (row.id.to_string() == id) return row.name;
        return "<none>";
    }
};

// A is killed after it stored a rename and before anything else heard of it, so its client never
// got an answer. Back, A holds the rename and B the name before it: both end with the rename, the
// later write. Stored under the time of the copy B holds, it tied with it, neither node's snapshot
// took the other's, and they listed two names for good.
TEST_F(ClusterStoredHeldE2e, AChangeStoredRightBeforeAKillEndsTheSameOnEveryNode) {
    release();
    const std::string id = create_project(0, "told-name");
    ASSERT_TRUE(wait_until([&] { return listed(1, kProject, id); }, 60s));

    hold();
    auto renamer = cluster_.typed_client(0);
    cm::UpdateProject rename;
    rename.project_id = Uuid::parse(id);
    rename.name = "stored-name";
    renamer->send(rename);
    ASSERT_TRUE(wait_until([&] { return stored_name(0, id) == "stored-name"; }, 60s));
    cluster_.process(0).signal(SIGKILL);
    ASSERT_EQ(cluster_.process(0).wait_exit(60s), 128 + SIGKILL);
    release();
    cluster_.start(0);
    ASSERT_TRUE(cluster_.wait_healthy(0));
    ASSERT_TRUE(cluster_.wait_linked());
    wait_exchanged(0, 1, "back");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(name_on(i, id), "stored-name") << "node " << i;
}

// Team changes wait once their node stored them, before the replicated state takes them.
class ClusterTeamStoredHeldE2e : public HeldAtAStep {
protected:
    ClusterTeamStoredHeldE2e() : HeldAtAStep("VELKD_TEST_TEAM_STORED_WAITS_FOR") {}
    std::size_t snapshots_applied(int i) {
        const std::string log = cluster_.process(i).stderr_text(),
                          needle = "snapshot: persisted cluster state to local DB";
        std::size_t n = 0;
        for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
        return n;
    }
};

// A member's snapshot reaches A after A stored a team it is making and before its state took the
// team. The snapshot lacks the team, as A's state then does: taken for a stale row, it went from A
// for good (its tombstone kept every later copy out, across a restart too, and each rename there
// found no team) while B, told of it next, kept it.
TEST_F(ClusterTeamStoredHeldE2e, ATeamMadeWhileASnapshotIsMergedStaysOnEveryNode) {
    hold();
    auto maker = cluster_.typed_client(0);
    cm::CreateTeam make;
    make.name = "made-mid-snapshot";
    make.headless = true;
    make.working_dir = cluster_.node(0).dir->path().string();
    maker->send(make);
    // Listed here once stored: the change waits on.
    auto held_here = [&] {
        const auto reply = ask(0, wire::ClientMessage(kTeam.list), kTeam.list_reply);
        const auto* list = reply.get_if<sm::TeamList>();
        return list && std::any_of(list->teams.begin(), list->teams.end(),
                                   [](const wire::Team& t) { return t.name == "made-mid-snapshot"; });
    };
    ASSERT_TRUE(wait_until(held_here, 60s));
    const std::size_t applied = snapshots_applied(0);
    merge_from_member(0, Uuid::new_v4(), wire::ReplicatedState{});
    ASSERT_TRUE(wait_until([&] { return snapshots_applied(0) > applied; }, 60s));
    release();
    auto created = maker->next<sm::TeamCreated>({}, 60s);
    ASSERT_TRUE(created);
    const std::string id = created->team.id.to_string();
    ASSERT_TRUE(wait_until([&] { return listed(1, kTeam, id); }, 60s));
    EXPECT_TRUE(listed(0, kTeam, id));
    cm::UpdateTeam rename;
    rename.team_id = created->team.id;
    rename.name = "renamed-after";
    EXPECT_EQ(ask(0, rename, Reply::TeamUpdated).kind(), Reply::TeamUpdated);

    ASSERT_TRUE(cluster_.restart(0));
    ASSERT_TRUE(cluster_.wait_linked());
    wait_exchanged(0, 1, "back");
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(listed(i, kTeam, id)) << "node " << i;
}

// Snapshots of the state wait, once copied, before they go to the peer (at first they go at once).
class ClusterSnapshotHeldE2e : public HeldAtAStep {
protected:
    ClusterSnapshotHeldE2e() : HeldAtAStep("VELKD_TEST_SNAPSHOT_WAITS_FOR") { release(); }
    // A daemon sends snapshots as it stops too.
    void TearDown() override {
        HeldAtAStep::TearDown();
        release();
        for (int i = 0; i < 2; ++i) cluster_.stop(i);
    }
    std::size_t snapshots_sent(int i) {
        const std::string log = cluster_.process(i).stderr_text();
        std::size_t n = 0;
        for (auto at = log.find("sending state snapshot to peer"); at != std::string::npos;
             at = log.find("sending state snapshot to peer", at + 1))
            ++n;
        return n;
    }
};

// A links to B again, and B starts a session after it copied its state for A but before the
// snapshot went. The news of the session reaches A after the snapshot: sent before it, the
// snapshot's lack of the session would have removed it from A.
TEST_F(ClusterSnapshotHeldE2e, ASessionStartedWhileItsNodeMakesASnapshotIsKeptByThePeer) {
    cluster_.stop(0);
    hold();
    const std::size_t b_sent = snapshots_sent(1);
    cluster_.start(0);
    ASSERT_TRUE(cluster_.wait_healthy(0));
    ASSERT_TRUE(wait_until([&] { return snapshots_sent(1) > b_sent; }, 60s)) << cluster_.process(1).stderr_text();
    auto b = cluster_.typed_client(1);
    const Uuid started = new_shell(*b, cluster_.node(1).dir->path(), "started-mid-snapshot");
    ASSERT_FALSE(started.is_nil());
    const std::string id = started.to_string();
    release();
    wait_exchanged(0, 1, "after");
    EXPECT_TRUE(listed(0, kSession, id));
    EXPECT_TRUE(listed(1, kSession, id));
}

// A kills a session it runs after it copied its state for a member that has just linked (G, a
// link of the test's own) but before that snapshot went. G hears of the kill after the snapshot:
// told first, G would have taken the snapshot's copy, its owner's word later than the removal's,
// for the session running again, and listed it until A's announcements left it out twice.
TEST_F(ClusterSnapshotHeldE2e, ASessionKilledWhileItsNodeMakesASnapshotStaysGoneForThePeer) {
    auto a = cluster_.typed_client(0);
    const Uuid id = new_shell(*a, cluster_.node(0).dir->path(), "killed-mid-snapshot");
    ASSERT_FALSE(id.is_nil());

    hold();
    const std::size_t a_sent = snapshots_sent(0);
    auto g = fake_peer(cluster_.node(0).peer_port, kTestClusterToken);
    ASSERT_TRUE(wait_until([&] { return snapshots_sent(0) > a_sent; }, 60s));
    ask(0, cm::KillSession{id}, Reply::SessionKilled);
    release();

    // Whether G holds the session after each message of the two that tell of it, in their order.
    bool held = false, snapshot_seen = false, removal_seen = false;
    while (!snapshot_seen || !removal_seen) {
        auto frame = g->next([](const WsFrame& f) { return !f.binary; }, 30s);
        ASSERT_TRUE(frame) << "snapshot seen " << snapshot_seen << ", removal seen " << removal_seen;
        const auto message = wire::deserialize_peer_message(frame->data);
        if (const auto* snapshot = message.get_if<wire::peer_message::StateSnapshot>()) {
            held = snapshot->state.sessions.contains(id);
            snapshot_seen = true;
        } else if (const auto* gone = message.get_if<wire::peer_message::SessionRemoved>();
                   gone && gone->session_id == id) {
            held = false;
            removal_seen = true;
        }
    }
    EXPECT_FALSE(held) << "the snapshot, holding the session, came after its removal";
}

// Starts wait, once the projects are read from the database, before they enter the registry.
class ClusterRestoreHeldE2e : public HeldAtAStep {
protected:
    ClusterRestoreHeldE2e() : HeldAtAStep("VELKD_TEST_PROJECT_RESTORE_WAITS_FOR") { release(); }
    bool logged(int i, const std::string& line) {
        return cluster_.process(i).stderr_text().find(line) != std::string::npos;
    }
};

// B was down while A deleted a project, and B's start reads it from B's database. Had B applied
// A's snapshot before its projects were in its registry, the removal would have missed them and
// B would list the project for good.
TEST_F(ClusterRestoreHeldE2e, AProjectDeletedWhileAMemberWasDownStaysGoneWhenItsRestoreIsSlow) {
    const std::string id = create_project(0, "deleted-while-down");
    ASSERT_TRUE(wait_until([&] { return listed(1, kProject, id); }, 60s));
    cluster_.stop(1);
    ASSERT_TRUE(cluster_.wait_peers(0, 0));
    ask(0, cm::DeleteProject{Uuid::parse(id)}, Reply::ProjectDeleted);

    hold();
    cluster_.start(1);
    ASSERT_TRUE(wait_until([&] { return logged(1, "restored projects from database"); }, 60s));
    // A node that links before its domains restored applies A's snapshot during the hold.
    if (logged(1, "peer server listening")) {
        ASSERT_TRUE(wait_until([&] { return logged(1, "snapshot: persisted cluster state"); }, 60s));
    }
    release();
    ASSERT_TRUE(cluster_.wait_healthy(1));
    ASSERT_TRUE(cluster_.wait_linked());
    wait_exchanged(0, 1, "back");
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(listed(i, kProject, id)) << "node " << i;
}

}  // namespace
}  // namespace velk::test
