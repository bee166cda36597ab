// How a team member's agent is chosen and whom it runs as, against a real velkd: the model
// picked from the catalog by tier, and the run-as user a team's project names for this node.
#include "platform/os_users.hpp"
#include "e2e/teams_fixture.hpp"

namespace velk::test::teams {
namespace {

TEST_F(TeamsE2e, AssignmentsPickTheirModelByTierUnlessTheAgentNamesOne) {
    start_daemon();
    auto c = connect();
    const std::string team = at(create_team(*c), "team.id");
    struct Case {
        std::string fields;  // added to the assignment
        std::string model;   // what the worker's agent is started with
    };
    const Case cases[] = {
        {R"("tier":"fast")", "claude-haiku-4-5"},
        {R"("tier":"balanced")", "claude-sonnet-5"},
        {R"("tier":"fast","agent":{"kind":"claude","model":"house-model"})", "house-model"},
    };
    for (const auto& k : cases) {
        auto r = request(*c, R"({"type":"assign","team_id":")" + team + R"(","prompt":"task",)" + k.fields + "}",
                         "worker_assigned");
        const std::string worker = at(r, "worker_session_id");
        auto record = start_record(worker);
        ASSERT_TRUE(record) << k.fields;
        EXPECT_NE(record->find(R"("--model", )" + toml_quoted(k.model)), std::string::npos) << k.fields << "\n" << *record;
        EXPECT_EQ(record->find("--model", record->find("--model") + 1), std::string::npos) << *record;
    }
    // Without a tier the agent gets no model of the team's choosing.
    auto plain = request(*c, R"({"type":"assign","team_id":")" + team + R"(","prompt":"task"})", "worker_assigned");
    auto record = start_record(at(plain, "worker_session_id"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->find("--model"), std::string::npos) << *record;
}

// A blank default_session_user is no user: the members run as the daemon does. The roster fills in
// the window an agent does not report from its provider and model, keeps a reported window of 0,
// and shows no usage for a member that has had no turn.
TEST_F(TeamsE2e, TheRosterAssumesTheWindowAnAgentDoesNotReport) {
    start_daemon({}, "default_session_user = \"\"\n");
    auto c = connect();
    const std::string created = create_team(*c);
    const std::string team = at(created, "team.id");
    struct Case {
        std::string model;
        std::string prompt;
        std::string window, source, pct;
    };
    const Case cases[] = {
        {"house-model[1m]", "no-window", "1000000", "assumed", "0"},
        {"house-1m-preview", "no-window", "1000000", "assumed", "0"},
        {"HOUSE[1M]", "no-window", "200000", "assumed", "0"},
        {"house", "zero-window", "0", "reported", "100"},
    };
    std::vector<std::string> workers;
    for (const auto& k : cases) {
        auto r = request(*c, R"({"type":"assign","team_id":")" + team + R"(","prompt":")" + k.prompt +
                                 R"(","agent":{"kind":"claude","model":")" + k.model + R"("}})",
                         "worker_assigned");
        workers.push_back(at(r, "worker_session_id"));
    }
    std::map<std::string, json::Value> usage;
    std::optional<json::Value> leader_usage;
    ASSERT_TRUE(wait_until([&] {
        json::Value roster = json::parse(request(*c, R"({"type":"get_team_roster","team_id":")" + team + "\"}", "team_roster"));
        usage.clear();
        for (const auto& m : roster.find("members")->as_array()) {
            if (m.find("is_leader")->as_bool()) leader_usage = *m.find("usage");
            else if (!m.find("usage")->is_null()) usage[m.find("session_id")->as_string()] = *m.find("usage");
        }
        return usage.size() == workers.size();
    }, std::chrono::seconds(60)));
    ASSERT_TRUE(leader_usage);
    EXPECT_TRUE(leader_usage->is_null());
    for (std::size_t i = 0; i < workers.size(); ++i) {
        const auto& u = usage[workers[i]];
        std::string text;
        wire::write(text, u);
        EXPECT_EQ(at(text, "context_window"), cases[i].window) << cases[i].model << " " << text;
        EXPECT_EQ(at(text, "context_window_source"), cases[i].source) << cases[i].model;
        EXPECT_EQ(at(text, "context_pct"), cases[i].pct) << cases[i].model;
        EXPECT_EQ(at(text, "turns"), "1") << cases[i].model;
    }
}

// A refresh is answered at once; five seconds later the leader's conversation starts afresh with
// a prompt naming the team and carrying the notes it left itself. A leader in a terminal cannot
// be reset: the answer is the same, and the failure is only logged.
TEST_F(TeamsE2e, ARefreshedLeaderStartsAfreshWithItsNotes) {
    start_daemon();
    auto c = connect();
    const std::string created = create_team(*c);
    const std::string team = at(created, "team.id");
    const std::string leader = at(created, "leader_session.id");
    c->send_text(R"({"type":"claim_session","session_id":")" + leader +
                 R"(","client_name":null,"reclaim_connection_ids":[],"force":false})");
    ASSERT_TRUE(c->next_of_type("session_updated"));
    c->send_text(R"({"type":"send_input","session_id":")" + leader + R"(","input":"first turn"})");
    ASSERT_TRUE(start_record(leader));

    const fs::path term_dir = dir.path() / "term";
    fs::create_directories(term_dir);
    init_repo(term_dir);
    commit_file(term_dir, "base.txt", "base\n", "base");
    const std::string term = request(*c, R"({"type":"create_team","name":"beta","working_dir":)" + toml_quoted(term_dir.string()) +
                                             R"(,"agent":{"kind":"custom","command":"/bin/cat"}})",
                                     "team_created");
    EXPECT_EQ(at(term, "leader_session.mode"), "pty");

    for (const auto& [id, carryover] : {std::pair{team, std::string(R"(,"carryover":"  keep the \"plan\"\n "})")},
                                        std::pair{at(term, "team.id"), std::string("}")}}) {
        auto r = request(*c, R"({"type":"refresh_team_leader","team_id":")" + id + "\"" + carryover,
                         "team_leader_refresh_scheduled");
        EXPECT_EQ(at(r, "delay_ms"), "5000");
    }
    // The stand-in echoes the turn in its result, which the team keeps as the leader's answer.
    const std::string prompt = R"([Velk team \"alpha\" - context refresh]\nYour previous conversation was discarded to free )"
                               R"(context. The team, its workers, its branches, and its standing orders are unchanged - only )"
                               R"(your own history is gone. Call team_status to re-read the roster before acting. Carryover )"
                               R"(you wrote for yourself:\nkeep the \"plan\"")";
    std::string history;
    ASSERT_TRUE(wait_until([&] {
        history = request(*c, R"({"type":"get_team_messages","team_id":")" + team + "\"}", "team_message_history");
        return history.find(prompt) != std::string::npos;
    }, std::chrono::seconds(60))) << history;
    // A second agent started, and not on the old conversation.
    std::ifstream log(log_path_);
    std::vector<std::string> starts;
    for (std::string line; std::getline(log, line);)
        if (line.find(leader) != std::string::npos) starts.push_back(line);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1].find("--resume"), std::string::npos) << starts[1];
    EXPECT_TRUE(wait_until([&] { return daemon->stderr_text().find("leader context refresh failed") != std::string::npos; },
                           std::chrono::seconds(60)));
}

TEST_F(TeamsE2e, AProjectsRunAsUserThatDoesNotExistHereStopsItsMembersFromStarting) {
    start_daemon();
    auto c = connect();
    const std::string user = "velk-no-such-user";
    const std::string project = create_project(*c, repo_, user);
    const std::string tail = ": run-as user '" + user + "' does not exist on " + platform::local_host_name() +
                             ". Create the team on the node that owns this directory, pick a user that exists here "
                             "(Projects > Run as), or clear default_session_user in this node's config.";
    auto leader = request(*c, R"({"type":"create_team","name":"alpha","working_dir":)" + toml_quoted(repo_.string()) +
                                  R"(,"project_id":")" + project + "\"}",
                          "error");
    EXPECT_EQ(at(leader, "message"), "cannot start the team leader" + tail);

    // A headless team starts no leader, so the project's user stops its first worker instead.
    auto headless = request(*c, R"({"type":"create_team","name":"beta","headless":true,"working_dir":)" +
                                    toml_quoted(repo_.string()) + R"(,"project_id":")" + project + "\"}",
                            "team_created");
    const std::string team = at(headless, "team.id");
    for (const std::string kind : {"spawn_worker", "assign", "handoff"}) {
        const std::string prompt = kind == "spawn_worker" ? "" : R"(,"prompt":"task")";
        auto refused = request(*c, R"({"type":")" + kind + R"(","team_id":")" + team + R"(","working_dir":)" +
                                       toml_quoted(repo_.string()) + prompt + "}",
                               "error");
        EXPECT_EQ(at(refused, "message"), "cannot start the team worker" + tail) << kind;
    }
    EXPECT_FALSE(fs::exists(repo_ / ".velk" / "worktrees")) << "a refused worker left a checkout behind";
}

TEST_F(TeamsRunAs, TheProjectsUserRunsTheLeaderAndTheWorkersInsteadOfTheNodeDefault) {
    // The node's default names nobody here: only the project's user lets the members start.
    start_daemon({}, "default_session_user = \"velk-no-such-default\"\n");
    auto c = connect();
    const std::string project = create_project(*c, repo_, user_);
    auto created = request(*c, R"({"type":"create_team","name":"alpha","working_dir":)" + toml_quoted(repo_.string()) +
                                   R"(,"project_id":")" + project + "\"}",
                           "team_created");
    const std::string team = at(created, "team.id");
    EXPECT_EQ(at(created, "leader_session.run_as_user"), user_);
    auto assigned = request(*c, R"({"type":"assign","team_id":")" + team + R"(","prompt":"task"})", "worker_assigned");
    const std::string worker = at(assigned, "worker_session_id");
    EXPECT_EQ(started_as(worker), user_);

    // A team without a project falls back to the node's default.
    auto plain = request(*c, R"({"type":"create_team","name":"beta","working_dir":)" + toml_quoted(repo_.string()) + "}", "error");
    EXPECT_NE(at(plain, "message").find("run-as user 'velk-no-such-default' does not exist"), std::string::npos);

    // After a restart the revived worker runs as the project's user again.
    ASSERT_TRUE(daemon->stop());
    std::ofstream(log_path_, std::ios::trunc).flush();
    start_daemon({}, "default_session_user = \"velk-no-such-default\"\n");
    auto again = connect();
    request(*again, R"({"type":"relay_team_message","team_id":")" + team + R"(","from_session_id":")" +
                        at(created, "leader_session.id") + R"(","to_session_id":")" + worker + R"(","payload":"more"})",
            "team_message_delivery");
    EXPECT_EQ(started_as(worker), user_);
}

}  // namespace
}  // namespace velk::test::teams
