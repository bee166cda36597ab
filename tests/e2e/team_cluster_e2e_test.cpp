// A team in a two-node cluster: created through one node on the other, then steered through the
// first. Its requests run where its members run, and a forwarded wait outlasts the default
// forwarding time-out.
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>

#include <algorithm>

#include "e2e/cluster_steps.hpp"
#include "e2e/stand_in_cluster.hpp"
#include "e2e/teams_fixture.hpp"
#include "support/cluster_fixture.hpp"
#include "support/local_account.hpp"
#include "support/peer_frames.hpp"
#include "support/typed_client.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace velk::test::teams {
namespace {

using namespace std::chrono_literals;
namespace cm = wire::client_message;
namespace sm = wire::server_message;
const std::string kClusterToken = "teams-cluster-shared-secret";

class TeamsClusterE2e : public ::testing::Test {
protected:
    TeamsClusterE2e() : cluster_(options()) {}
    TestCluster::Options options() { return stand_in_cluster(tools_.path(), 2, kClusterToken); }
    void SetUp() override {
        repo_ = cluster_.node(1).dir->path() / "repo";
        fs::create_directories(repo_);
        init_repo(repo_);
        commit_file(repo_, ".gitignore", ".velk/\n.claude/\n", "ignore team files");
        // Each node's stand-in agent logs the sessions it was started for.
        for (int i = 1; i >= 0; --i) cluster_.start(i, standin_env(i));
        for (int i : {0, 1}) ASSERT_TRUE(cluster_.wait_healthy(i));
        ASSERT_TRUE(cluster_.wait_linked());
    }
    std::unique_ptr<TypedClient> connect(int i) { return cluster_.typed_client(i); }

    // Whether node i lists the team, the project or the session `id`.
    bool team_listed(int i, const Uuid& id) {
        auto c = connect(i);
        const auto list = reply_to<sm::TeamList>(*c, request(wire::ClientMessage::Kind::ListTeams), 90s);
        return std::any_of(list.teams.begin(), list.teams.end(), [&](const wire::Team& t) { return t.id == id; });
    }
    bool project_listed(int i, const Uuid& id) { return velk::test::project_listed(cluster_, i, id, 90s); }
    bool session_listed(int i, const Uuid& id) { return velk::test::session_listed(cluster_, i, id, 90s); }
    std::vector<Uuid> roster_workers(TypedClient& c, const Uuid& team) {
        std::vector<Uuid> out;
        for (const auto& m : reply_to<sm::TeamRoster>(c, cm::GetTeamRoster{team}, 90s).members)
            if (!m.is_leader) out.push_back(m.session_id);
        return out;
    }

    // The session `id` as node i lists it.
    std::optional<wire::SessionInfo> listed_session(int i, const Uuid& id) {
        auto list = ask_node<sm::SessionList>(cluster_, i, request(wire::ClientMessage::Kind::ListSessions), 90s);
        if (!list) return std::nullopt;
        for (const auto& s : list->sessions)
            if (s.id == id) return s;
        return std::nullopt;
    }
    std::map<std::string, std::string> standin_env(int i) {
        return {{"STANDIN_LOG", (cluster_.node(i).dir->path() / "standin.log").string()}};
    }

    // Whether the stand-in agent of node `i` was started for this session.
    bool started_on(int i, const Uuid& session) {
        std::ifstream in(cluster_.node(i).dir->path() / "standin.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str().find("\"session\": \"" + session.to_string() + "\"") != std::string::npos;
    }
    // A new worker with a task (its agent starts on its first turn).
    Uuid assign(TypedClient& c, const Uuid& team, const std::string& prompt = "task") {
        return reply_to<sm::WorkerAssigned>(c, assignment(team, prompt), 90s).worker_session_id.value_or(Uuid::nil());
    }
    // The team `name` in the repository, made through `c` on node B.
    cm::CreateTeam team_on_b(const std::string& name) {
        cm::CreateTeam m;
        m.name = name;
        m.working_dir = repo_.string();
        m.node_id = cluster_.node(1).id;
        return m;
    }

    void check_team_served_after(const std::function<void()>& restart_b);

    TempDir tools_;  // before the cluster, whose options name its stand-in agent
    TestCluster cluster_;
    fs::path repo_;
};

// Asked through A at once, before A has heard of the new team or of its leader: the request
// waits for their records and runs on B, where the leader runs, instead of here.
TEST_F(TeamsClusterE2e, RequestRightAfterARemoteCreationRunsWhereTheLeaderRuns) {
    auto a = connect(0);
    const Uuid team = reply_to<sm::TeamCreated>(*a, team_on_b("fresh"), 90s).team.id;
    const Uuid worker = assign(*a, team);
    EXPECT_TRUE(wait_until([&] { return started_on(1, worker); }, 30s));
    EXPECT_FALSE(started_on(0, worker));
}

// A headless team has no leader; without workers it has no member to route by, so it runs on
// the node of its project, where its root directory is.
TEST_F(TeamsClusterE2e, HeadlessTeamWithoutMembersRunsOnItsProjectsNode) {
    auto a = connect(0);
    cm::CreateProject in_repo;
    in_repo.name = "p";
    in_repo.working_dir = repo_.string();
    in_repo.node_id = cluster_.node(1).id.to_string();
    const Uuid project = reply_to<sm::ProjectCreated>(*a, in_repo, 90s).project.id;
    auto headless = team_on_b("headless");
    headless.headless = true;
    headless.project_id = project;
    const Uuid team = reply_to<sm::TeamCreated>(*a, headless, 90s).team.id;
    ASSERT_TRUE(wait_until([&] { return team_listed(0, team); }, 60s));
    ASSERT_TRUE(wait_until([&] { return project_listed(0, project); }, 60s));

    const Uuid first = assign(*a, team);
    EXPECT_TRUE(wait_until([&] { return started_on(1, first); }, 30s));
    EXPECT_FALSE(started_on(0, first));
    // From now on the worker is the member the team routes by; it stays on B.
    const Uuid second = assign(*a, team);
    EXPECT_TRUE(wait_until([&] { return started_on(1, second); }, 30s));
    EXPECT_FALSE(started_on(0, second));
    reply_to<sm::TeamDeleted>(*a, cm::DeleteTeam{team}, 90s);
}

// Without a project, a headless team made through A on B runs on B, where its folder is: also
// after A restarted, before the team has a worker to route by.
TEST_F(TeamsClusterE2e, HeadlessTeamWithoutProjectRunsOnTheNodeItWasMadeOn) {
    auto headless = team_on_b("headless-alone");
    headless.headless = true;
    const Uuid team = reply_to<sm::TeamCreated>(*connect(0), headless, 90s).team.id;
    ASSERT_TRUE(wait_until([&] { return team_listed(0, team); }, 60s));
    ASSERT_TRUE(cluster_.restart(0, standin_env(0)));
    ASSERT_TRUE(wait_until([&] { return team_listed(0, team); }, 60s));

    auto a = connect(0);
    const Uuid worker = assign(*a, team);
    EXPECT_TRUE(wait_until([&] { return started_on(1, worker); }, 30s));
    EXPECT_FALSE(started_on(0, worker));
    EXPECT_TRUE(wait_until(
        [&] {
            auto s = listed_session(0, worker);
            return s && s->node_id == cluster_.node(1).id;
        },
        60s));
    reply_to<sm::TeamDeleted>(*a, cm::DeleteTeam{team}, 90s);
}

// A headless team made on B names B in its record; a peer that predates that writes the team's
// copies without it. A copy so written, later than B's, still leaves the team on B.
TEST_F(TeamsClusterE2e, AHeadlessTeamsCopyFromAnOlderPeerKeepsItsNode) {
    cm::CreateTeam headless;
    headless.name = "headless-older-copy";
    headless.working_dir = repo_.string();
    headless.headless = true;
    const wire::Team made = reply_to<sm::TeamCreated>(*connect(1), headless, 90s).team;
    ASSERT_TRUE(wait_until([&] { return team_listed(0, made.id); }, 60s));

    auto peer = fake_peer(cluster_.node(0).peer_port, kClusterToken);
    KeepAlive alive(*peer);
    wire::Team older = made;
    older.node_id.reset();
    older.name = "renamed by an older peer";
    older.updated_at = now_utc() + std::chrono::minutes(1);
    send_peer(*peer, wire::PeerMessage(wire::peer_message::TeamUpserted{older}));
    auto a = connect(0);
    ASSERT_TRUE(wait_until(
        [&] {
            const auto list = reply_to<sm::TeamList>(*a, request(wire::ClientMessage::Kind::ListTeams), 90s);
            return std::any_of(list.teams.begin(), list.teams.end(),
                               [&](const wire::Team& t) { return t.id == made.id && t.name == older.name; });
        },
        60s));

    const Uuid worker = assign(*a, made.id);
    EXPECT_TRUE(wait_until([&] { return started_on(1, worker); }, 30s));
    EXPECT_FALSE(started_on(0, worker));
}

// The node that runs a team restarts and starts its members again under their old ids: the
// other node lists them as that node's sessions again (not the copies of the run that ended),
// asks it for the roster, and sends it the next assignment. Whether the daemon stopped or was
// killed, its sessions died with it.
void TeamsClusterE2e::check_team_served_after(const std::function<void()>& restart_b) {
    auto a = connect(0);
    const auto created = reply_to<sm::TeamCreated>(*a, team_on_b("revived"), 90s);
    ASSERT_TRUE(created.leader_session);
    const Uuid team = created.team.id, leader = created.leader_session->id;
    const Uuid worker = assign(*a, team);
    ASSERT_TRUE(wait_until([&] { return started_on(1, worker); }, 60s));
    std::map<Uuid, SystemTime> first_run;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& id : {leader, worker}) {
                auto s = listed_session(0, id);
                if (!s) return false;
                first_run[id] = s->created_at;
            }
            return true;
        },
        60s));

    restart_b();
    // Both come back on B under their ids, and A lists the new run's sessions as B's.
    for (const auto& id : {leader, worker}) {
        EXPECT_TRUE(wait_until([&] { return listed_session(1, id).has_value(); }, 60s)) << id.to_string();
        EXPECT_TRUE(wait_until(
            [&] {
                auto s = listed_session(0, id);
                return s && s->node_id == cluster_.node(1).id && s->created_at > first_run[id];
            },
            60s))
            << "node A does not list the revived session " << id.to_string();
    }
    // The roster through A is B's, with every member known.
    const auto roster = reply_to<sm::TeamRoster>(*a, cm::GetTeamRoster{team}, 90s);
    ASSERT_EQ(roster.members.size(), 2u);
    for (const auto& m : roster.members) {
        EXPECT_TRUE(m.name.has_value()) << m.session_id.to_string();
        EXPECT_NE(m.state, wire::MemberState::Unknown) << m.session_id.to_string();
    }
    const Uuid next = assign(*a, team, "after the restart");
    EXPECT_TRUE(wait_until([&] { return started_on(1, next); }, 30s));
    EXPECT_FALSE(started_on(0, next));
    reply_to<sm::TeamDeleted>(*a, cm::DeleteTeam{team}, 90s);
}

TEST_F(TeamsClusterE2e, ATeamIsSeenAndServedFromEveryNodeAfterItsNodeRestarts) {
    check_team_served_after([&] { ASSERT_TRUE(cluster_.restart(1, standin_env(1))); });
}

TEST_F(TeamsClusterE2e, ATeamIsSeenAndServedFromEveryNodeAfterItsNodeIsKilledAndStarted) {
    check_team_served_after([&] {
        cluster_.process(1).signal(SIGKILL);
        ASSERT_TRUE(cluster_.process(1).wait_exit());
        cluster_.start(1, standin_env(1));
        ASSERT_TRUE(cluster_.wait_healthy(1));
        ASSERT_TRUE(cluster_.wait_linked());
    });
}

TEST_F(TeamsClusterE2e, RequestsThroughAnotherNodeRunWhereTheTeamsMembersRun) {
    auto a = connect(0);
    auto a_waiter = connect(0);
    auto b = connect(1);
    const auto created = reply_to<sm::TeamCreated>(*a, team_on_b("remote"), 90s);
    const Uuid team = created.team.id;
    ASSERT_TRUE(created.leader_session);
    const Uuid leader = created.leader_session->id;
    // Node A learns of the team and of its leader on node B.
    ASSERT_TRUE(wait_until([&] { return team_listed(0, team); }, 60s));
    ASSERT_TRUE(wait_until([&] { return session_listed(0, leader); }, 60s));

    // A hand-off asked through A waits on B, where the worker's report through B arrives.
    a_waiter->send(handoff_of(team, "remote task"));
    Uuid worker;
    ASSERT_TRUE(wait_until(
        [&] {
            auto workers = roster_workers(*a, team);
            if (workers.empty()) return false;
            worker = workers.front();
            return true;
        },
        60s));
    EXPECT_TRUE(fs::is_directory(repo_ / ".velk" / "worktrees" / worker.to_string()));
    cm::ReportWorkerResult report;
    report.team_id = team;
    report.worker_session_id = worker;
    report.success = true;
    report.result = "done on b";
    report.reported_via = wire::ReportedVia::Explicit;
    reply_to<sm::WorkerResultReceived>(*b, report, 90s);
    auto handoff = a_waiter->next<sm::HandoffResult>({}, 60s);
    ASSERT_TRUE(handoff);
    EXPECT_TRUE(handoff->completed);
    EXPECT_EQ(handoff->result, "done on b");

    // A wait through A longer than the default forwarding time-out ends as the wait's own time-out.
    const Uuid idle = assign(*a, team, "idle");
    cm::TeamWait wait;
    wait.team_id = team;
    wait.for_session_ids = std::vector<Uuid>{idle};
    wait.timeout_ms = 32000;
    const auto waited = reply_to<sm::TeamWaitResult>(*a_waiter, wait, 90s);
    EXPECT_TRUE(waited.timed_out);
    EXPECT_EQ(waited.wait_id, idle);

    reply_to<sm::TeamDeleted>(*a, cm::DeleteTeam{team}, 90s);
    EXPECT_FALSE(fs::exists(repo_ / ".velk" / "worktrees" / worker.to_string()));
    EXPECT_TRUE(wait_until([&] { return !team_listed(1, team); }, 60s));
}

// A wait and a hand-off asked through A for a team of B, and B stops while both wait there, shut
// down or killed: A answers each, once, with the forwarding failure as soon as B is known gone
// (nothing listens where its link came from), not when their own time (ten minutes) is up.
TEST_F(TeamsClusterE2e, RequestsWaitingOnANodeThatStopsAreAnsweredOnceItIsGone) {
    // How many forwarded requests of `kind` node B has taken so far.
    auto taken = [&](const std::string& kind) {
        std::istringstream log(cluster_.log_text(1));
        std::size_t n = 0;
        for (std::string line; std::getline(log, line);)
            if (line.find("handling forwarded message") != std::string::npos && line.find(kind) != std::string::npos)
                ++n;
        return n;
    };
    for (const int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig == SIGTERM ? "shut down" : "killed");
        auto a = connect(0);
        const Uuid team = reply_to<sm::TeamCreated>(*a, team_on_b("gone-" + std::to_string(sig)), 90s).team.id;
        ASSERT_TRUE(wait_until([&] { return team_listed(0, team); }, 60s));
        const Uuid idle = assign(*a, team, "idle");
        const auto waits = taken("TeamWait"), handoffs = taken("Handoff");
        auto waiter = connect(0);
        cm::TeamWait wait;
        wait.team_id = team;
        wait.for_session_ids = std::vector<Uuid>{idle};
        wait.timeout_ms = 600000;
        waiter->send(wait);
        auto handing = connect(0);
        auto handoff = handoff_of(team, "never reported");
        handoff.timeout_ms = 600000;
        handing->send(handoff);
        ASSERT_TRUE(wait_until([&] { return taken("TeamWait") > waits && taken("Handoff") > handoffs; }, 60s));

        ASSERT_TRUE(cluster_.signal(1, sig));
        for (auto* c : {waiter.get(), handing.get()}) {
            auto answer = c->next_matching(
                [](const wire::ServerMessage& m) {
                    return m.kind() == wire::ServerMessage::Kind::Error ||
                           m.kind() == wire::ServerMessage::Kind::TeamWaitResult ||
                           m.kind() == wire::ServerMessage::Kind::HandoffResult;
                },
                60s);
            ASSERT_TRUE(answer) << "no answer once B was gone";
            const auto* error = answer->get_if<sm::Error>();
            ASSERT_TRUE(error) << wire::serialize_server_message(*answer);
            EXPECT_EQ(error->message, "failed to forward to peer: peer disconnected before responding");
        }
        ASSERT_TRUE(cluster_.wait_exit(1, 60s));
        cluster_.start(1, standin_env(1));
        ASSERT_TRUE(cluster_.wait_healthy(1));
        ASSERT_TRUE(cluster_.wait_linked());
        // Answered once: nothing more comes for either.
        for (auto* c : {waiter.get(), handing.get()}) {
            c->send(request(wire::ClientMessage::Kind::ListTeams));
            ASSERT_TRUE(c->next<sm::TeamList>({}, 60s));
            EXPECT_EQ(c->count(wire::ServerMessage::Kind::Error), 0u);
            EXPECT_EQ(c->count(wire::ServerMessage::Kind::TeamWaitResult), 0u);
            EXPECT_EQ(c->count(wire::ServerMessage::Kind::HandoffResult), 0u);
        }
    }
}

// A team of the first node run as a second local account, whose members hold tokens of their own.
class TeamsClusterRunAs : public ::testing::Test {
protected:
    TeamsClusterRunAs() : account_(LocalAccount::create("tcr", why_)), cluster_(options()) {}
    TestCluster::Options options() {
        // A copy the account may run, not a link into the checkout.
        const fs::path claude = tools_.path() / "claude";
        fs::copy_file(kStandIn, claude);
        fs::permissions(tools_.path(), fs::perms::all);
        TestCluster::Options o;
        o.nodes = 2;
        o.token = kToken;
        o.cluster_token = kClusterToken;
        o.unset_env.push_back("ANTHROPIC_API_KEY");
        // Top-level keys first: the sections close the top level.
        const std::string sections =
            "[agents.claude]\nbin = " + toml_quoted(claude.string()) + "\n[models]\nopenrouter = false\n";
        o.extra_config = "claude_bin = " + toml_quoted(claude.string()) + "\n";
        const std::string user = account_ ? "default_session_user = " + toml_quoted(account_->name()) + "\n" : "";
        o.node_config = {user + sections, sections};
        return o;
    }
    void SetUp() override {
        if (!account_) GTEST_SKIP() << why_;
        const fs::path top = cluster_.node(0).dir->path();
        repo_ = top / "repo";
        fs::create_directories(repo_);
        init_repo(repo_);
        commit_file(repo_, ".gitignore", ".velk/\n.claude/\n", "ignore team files");
        fs::permissions(repo_, fs::perms::all);
        open_installation_as_tmp(top);
        ASSERT_TRUE(cluster_.start_all());
    }
    std::string why_;
    std::unique_ptr<LocalAccount> account_;  // before the cluster, whose settings name it
    TempDir tools_;
    TestCluster cluster_;
    fs::path repo_;
};

// A member's token counts on its own node alone: a team request of it that would run on another
// node is refused here, not sent on, where the peer would serve it with the daemon token's rights.
TEST_F(TeamsClusterRunAs, AMembersTokenIsNotSentOnToAnotherNode) {
    auto a = cluster_.typed_client(0);
    cm::CreateTeam theirs;
    theirs.name = "theirs";
    theirs.working_dir = repo_.string();
    const auto created = reply_to<sm::TeamCreated>(*a, theirs, 90s);
    ASSERT_TRUE(created.leader_session) << "no leader";
    const Uuid team = created.team.id, leader = created.leader_session->id;
    ASSERT_EQ(created.leader_session->run_as_user, account_->name());
    cm::RelayTeamMessage hello;
    hello.team_id = team;
    hello.from_session_id = Uuid::nil();
    hello.to_session_id = leader;
    hello.payload = "hello";
    reply_to<sm::TeamMessageDelivery>(*a, hello, 90s);
    auto agent = process_with("VELK_SESSION_ID", leader.to_string(), account_->uid());
    ASSERT_TRUE(agent);

    // A session of the second node, known to the first.
    auto b = cluster_.typed_client(1);
    const Uuid other = new_shell(*b, cluster_.node(1).dir->path(), "on-b");
    ASSERT_FALSE(other.is_nil());
    ASSERT_TRUE(wait_until([&] { return session_listed(cluster_, 0, other, 90s); }, 60s));

    cm::Auth as_member;
    as_member.token = agent->value("VELK_TOKEN");
    TypedClient member(cluster_.process(0).port(), Unauthenticated{});
    auto admitted = member.auth(as_member);
    ASSERT_TRUE(admitted && admitted->success);
    reply_to<sm::TeamRoster>(member, cm::GetTeamRoster{team}, 90s);
    cm::RelayTeamMessage sent_on;
    sent_on.team_id = team;
    sent_on.from_session_id = leader;
    sent_on.to_session_id = other;
    sent_on.payload = "as root";
    const auto refused = answer_to(member, sent_on, wire::ServerMessage::Kind::TeamMessageDelivery, 90s);
    ASSERT_TRUE(refused);
    const auto* error = refused->get_if<sm::Error>();
    ASSERT_TRUE(error) << wire::serialize_server_message(*refused);
    EXPECT_EQ(error->message, "not permitted for a session token");
}

}  // namespace
}  // namespace velk::test::teams
