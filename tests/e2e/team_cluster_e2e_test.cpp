// A team in a two-node cluster: created through one node on the other, then steered through the
// first. Its requests run where its members run, and a forwarded wait outlasts the default
// forwarding time-out.
#include <fstream>
#include <sstream>

#include "support/cluster_fixture.hpp"
#include "support/local_account.hpp"
#include "e2e/teams_fixture.hpp"
#include "util/uuid.hpp"

namespace velk::test::teams {
namespace {

using namespace std::chrono_literals;
const std::string kClusterToken = "teams-cluster-shared-secret";

class TeamsClusterE2e : public ::testing::Test {
protected:
    TeamsClusterE2e() : cluster_(options()) {}
    TestCluster::Options options() {
        const fs::path claude = tools_.path() / "bin" / "claude";
        fs::create_directories(claude.parent_path());
        fs::create_symlink(kStandIn, claude);
        TestCluster::Options o;
        o.nodes = 2;
        o.token = kToken;
        o.cluster_token = kClusterToken;
        o.unset_env.push_back("ANTHROPIC_API_KEY");
        o.extra_config = "claude_bin = " + toml_quoted(claude.string()) + "\n[agents.claude]\nbin = " + toml_quoted(claude.string()) +
                         "\n[models]\nopenrouter = false\n";
        return o;
    }
    void SetUp() override {
        repo_ = cluster_.node(1).dir->path() / "repo";
        fs::create_directories(repo_);
        init_repo(repo_);
        commit_file(repo_, ".gitignore", ".velk/\n.claude/\n", "ignore team files");
        // Each node's stand-in agent logs the sessions it was started for.
        for (int i = 1; i >= 0; --i) cluster_.start(i, {{"STANDIN_LOG", (cluster_.node(i).dir->path() / "standin.log").string()}});
        for (int i : {0, 1}) ASSERT_TRUE(cluster_.wait_healthy(i));
        ASSERT_TRUE(cluster_.wait_linked());
    }
    std::unique_ptr<WsTestClient> connect(int i) { return cluster_.client(i); }

    std::string request(WsTestClient& c, const std::string& json, const std::string& reply_type,
                        std::chrono::seconds deadline = 90s) {
        c.send_text(json);
        auto reply = c.next([&](const WsFrame& f) {
            if (f.binary) return false;
            auto type = json_field(f.data, "type");
            return type == reply_type || type == "error";
        }, deadline);
        EXPECT_TRUE(reply) << "no " << reply_type << " for " << json;
        if (!reply) return "{}";
        EXPECT_EQ(json_field(reply->data, "type"), reply_type) << reply->data;
        return reply->data;
    }
    bool listed(int i, const std::string& json, const std::string& reply_type, const std::string& needle) {
        auto c = connect(i);
        return request(*c, json, reply_type).find(needle) != std::string::npos;
    }
    std::vector<std::string> roster_workers(WsTestClient& c, const std::string& team) {
        std::vector<std::string> out;
        json::Value v = json::parse(request(c, R"({"type":"get_team_roster","team_id":")" + team + "\"}", "team_roster"));
        for (const auto& m : v.find("members")->as_array())
            if (!m.find("is_leader")->as_bool()) out.push_back(m.find("session_id")->as_string());
        return out;
    }

    // Whether the stand-in agent of node `i` was started for this session.
    bool started_on(int i, const std::string& session) {
        std::ifstream in(cluster_.node(i).dir->path() / "standin.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str().find("\"session\": \"" + session + "\"") != std::string::npos;
    }
    // A new worker with a task (its agent starts on its first turn).
    std::string assign(WsTestClient& c, const std::string& team) {
        return at(request(c, R"({"type":"assign","team_id":")" + team + R"(","prompt":"task"})", "worker_assigned"),
                  "worker_session_id");
    }

    TempDir tools_;  // before the cluster, whose options name its stand-in agent
    TestCluster cluster_;
    fs::path repo_;
};

// Asked through A at once, before A has heard of the new team or of its leader: the request
// waits for their records and runs on B, where the leader runs, instead of here.
TEST_F(TeamsClusterE2e, RequestRightAfterARemoteCreationRunsWhereTheLeaderRuns) {
    auto a = connect(0);
    const std::string created = request(*a, R"({"type":"create_team","name":"fresh","working_dir":)" + toml_quoted(repo_.string()) +
                                                R"(,"node_id":")" + cluster_.node(1).id.to_string() + "\"}",
                                        "team_created");
    const std::string team = at(created, "team.id");
    const std::string worker = assign(*a, team);
    EXPECT_TRUE(wait_until([&] { return started_on(1, worker); }, 30s));
    EXPECT_FALSE(started_on(0, worker));
}

// A headless team has no leader; without workers it has no member to route by, so it runs on
// the node of its project, where its root directory is.
TEST_F(TeamsClusterE2e, HeadlessTeamWithoutMembersRunsOnItsProjectsNode) {
    auto a = connect(0);
    const std::string project = at(request(*a, R"({"type":"create_project","name":"p","working_dir":)" + toml_quoted(repo_.string()) +
                                                   R"(,"node_id":")" + cluster_.node(1).id.to_string() + "\"}",
                                           "project_created"),
                                   "project.id");
    const std::string team = at(request(*a, R"({"type":"create_team","name":"headless","headless":true,"working_dir":)" +
                                                toml_quoted(repo_.string()) + R"(,"project_id":")" + project + R"(","node_id":")" +
                                                cluster_.node(1).id.to_string() + "\"}",
                                        "team_created"),
                                "team.id");
    ASSERT_TRUE(wait_until([&] { return listed(0, R"({"type":"list_teams"})", "team_list", team); }, 60s));
    ASSERT_TRUE(wait_until([&] { return listed(0, R"({"type":"list_projects"})", "project_list", project); }, 60s));

    const std::string first = assign(*a, team);
    EXPECT_TRUE(wait_until([&] { return started_on(1, first); }, 30s));
    EXPECT_FALSE(started_on(0, first));
    // From now on the worker is the member the team routes by; it stays on B.
    const std::string second = assign(*a, team);
    EXPECT_TRUE(wait_until([&] { return started_on(1, second); }, 30s));
    EXPECT_FALSE(started_on(0, second));
    request(*a, R"({"type":"delete_team","team_id":")" + team + "\"}", "team_deleted");
}

TEST_F(TeamsClusterE2e, RequestsThroughAnotherNodeRunWhereTheTeamsMembersRun) {
    auto a = connect(0);
    auto a_waiter = connect(0);
    auto b = connect(1);
    const std::string created = request(*a, R"({"type":"create_team","name":"remote","working_dir":)" + toml_quoted(repo_.string()) +
                                                R"(,"node_id":")" + cluster_.node(1).id.to_string() + "\"}",
                                        "team_created");
    const std::string team = at(created, "team.id");
    const std::string leader = at(created, "leader_session.id");
    // Node A learns of the team and of its leader on node B.
    ASSERT_TRUE(wait_until([&] { return listed(0, R"({"type":"list_teams"})", "team_list", team); }, 60s));
    ASSERT_TRUE(wait_until([&] { return listed(0, R"({"type":"list_sessions"})", "session_list", leader); }, 60s));

    // A hand-off asked through A waits on B, where the worker's report through B arrives.
    a_waiter->send_text(R"({"type":"handoff","team_id":")" + team + R"(","prompt":"remote task","timeout_ms":60000})");
    std::string worker;
    ASSERT_TRUE(wait_until([&] {
        auto workers = roster_workers(*a, team);
        if (workers.empty()) return false;
        worker = workers.front();
        return true;
    }, 60s));
    EXPECT_TRUE(fs::is_directory(repo_ / ".velk" / "worktrees" / worker));
    request(*b, R"({"type":"report_worker_result","team_id":")" + team + R"(","worker_session_id":")" + worker +
                    R"(","success":true,"result":"done on b","reported_via":"explicit"})",
            "worker_result_received");
    auto handoff = a_waiter->next_of_type("handoff_result", 60s);
    ASSERT_TRUE(handoff);
    EXPECT_EQ(at(*handoff, "completed"), "true") << *handoff;
    EXPECT_EQ(at(*handoff, "result"), "done on b");

    // A wait through A longer than the default forwarding time-out ends as the wait's own time-out.
    const std::string idle = at(request(*a, R"({"type":"assign","team_id":")" + team + R"(","prompt":"idle"})", "worker_assigned"),
                                "worker_session_id");
    auto waited = request(*a_waiter, R"({"type":"team_wait","team_id":")" + team + R"(","for_session_ids":[")" + idle +
                                         R"("],"timeout_ms":32000})",
                          "team_wait_result", 90s);
    EXPECT_EQ(at(waited, "timed_out"), "true") << waited;
    EXPECT_EQ(at(waited, "wait_id"), idle);

    request(*a, R"({"type":"delete_team","team_id":")" + team + "\"}", "team_deleted");
    EXPECT_FALSE(fs::exists(repo_ / ".velk" / "worktrees" / worker));
    EXPECT_TRUE(wait_until([&] { return !listed(1, R"({"type":"list_teams"})", "team_list", team); }, 60s));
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
        const std::string sections = "[agents.claude]\nbin = " + toml_quoted(claude.string()) + "\n[models]\nopenrouter = false\n";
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
        for (const auto& p : {top, repo_}) fs::permissions(p, fs::perms::all);
        ASSERT_TRUE(cluster_.start_all());
    }
    std::string request(WsTestClient& c, const std::string& json, const std::string& reply_type) {
        c.send_text(json);
        auto reply = c.next([&](const WsFrame& f) {
            auto type = json_field(f.data, "type");
            return !f.binary && (type == reply_type || type == "error");
        }, 90s);
        return reply ? reply->data : "<no reply to " + json + ">";
    }
    bool listed(int i, const std::string& json, const std::string& reply_type, const std::string& needle) {
        auto c = cluster_.client(i);
        return request(*c, json, reply_type).find(needle) != std::string::npos;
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
    auto a = cluster_.client(0);
    const std::string created = request(*a, R"({"type":"create_team","name":"theirs","working_dir":)" + toml_quoted(repo_.string()) + "}",
                                        "team_created");
    const std::string team = at(created, "team.id"), leader = at(created, "leader_session.id");
    ASSERT_EQ(at(created, "leader_session.run_as_user"), account_->name()) << created;
    request(*a, R"({"type":"relay_team_message","team_id":")" + team + R"(","from_session_id":"00000000-0000-0000-0000-000000000000","to_session_id":")" + leader + R"(","payload":"hello"})",
            "team_message_delivery");
    auto agent = process_with("VELK_SESSION_ID", leader, account_->uid());
    ASSERT_TRUE(agent);

    // A session of the second node, known to the first.
    auto b = cluster_.client(1);
    b->send_text(R"({"type":"new_session","mode":"pty","name":"on-b","command":"/bin/sh","working_dir":)" +
                 toml_quoted(cluster_.node(1).dir->path().string()) + "}");
    auto on_b = b->created_session("on-b");
    ASSERT_TRUE(on_b);
    const std::string other = json_field(*on_b, "id").value_or("");
    ASSERT_TRUE(wait_until([&] { return listed(0, R"({"type":"list_sessions"})", "session_list", other); }, 60s));

    WsTestClient member(cluster_.process(0).port(), Scripted{});
    ASSERT_EQ(json_member(member.auth(agent->value("VELK_TOKEN")), "success"), "true");
    EXPECT_EQ(json_field(request(member, R"({"type":"get_team_roster","team_id":")" + team + "\"}", "team_roster"), "type"),
              "team_roster");
    const std::string sent_on = request(member, R"({"type":"relay_team_message","team_id":")" + team + R"(","from_session_id":")" +
                                                    leader + R"(","to_session_id":")" + other + R"(","payload":"as root"})",
                                        "team_message_delivery");
    EXPECT_EQ(json_field(sent_on, "type"), "error") << sent_on;
    EXPECT_EQ(json_field(sent_on, "message"), "not permitted for a session token") << sent_on;
}

}  // namespace
}  // namespace velk::test::teams
