// How a team member's agent is chosen and whom it runs as, against a real velkd: the model
// picked from the catalog by tier, and the run-as user a team's project names for this node.
#include "e2e/teams_fixture.hpp"
#include "platform/os_users.hpp"

#include <algorithm>

namespace velk::test::teams {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;

wire::TeamAgent claude_on(const std::string& model) {
    wire::team_agent::Claude agent;
    agent.model = model;
    return agent;
}

TEST_F(TeamsE2e, AssignmentsPickTheirModelByTierUnlessTheAgentNamesOne) {
    start_daemon();
    auto c = connect_typed();
    const Uuid team = create_team(*c).team.id;
    struct Case {
        std::optional<wire::ModelTier> tier;  // of the assignment
        std::optional<std::string> agent_model;
        std::string model;  // what the worker's agent is started with
    };
    const Case cases[] = {
        {wire::ModelTier::Fast, std::nullopt, "claude-haiku-4-5"},
        {wire::ModelTier::Balanced, std::nullopt, "claude-sonnet-5"},
        {wire::ModelTier::Fast, "house-model", "house-model"},
    };
    for (const auto& k : cases) {
        auto m = assignment(team, "task");
        m.tier = k.tier;
        if (k.agent_model) m.agent = claude_on(*k.agent_model);
        auto r = request<sm::WorkerAssigned>(*c, m);
        ASSERT_TRUE(r.worker_session_id) << k.model;
        auto record = start_record(r.worker_session_id->to_string());
        ASSERT_TRUE(record) << k.model;
        EXPECT_NE(record->find(R"("--model", )" + toml_quoted(k.model)), std::string::npos) << k.model << "\n"
                                                                                            << *record;
        EXPECT_EQ(record->find("--model", record->find("--model") + 1), std::string::npos) << *record;
    }
    // Without a tier the agent gets no model of the team's choosing.
    auto plain = request<sm::WorkerAssigned>(*c, assignment(team, "task"));
    ASSERT_TRUE(plain.worker_session_id);
    auto record = start_record(plain.worker_session_id->to_string());
    ASSERT_TRUE(record);
    EXPECT_EQ(record->find("--model"), std::string::npos) << *record;
}

// A blank default_session_user is no user: the members run as the daemon does. The roster fills in
// the window an agent does not report from its provider and model, keeps a reported window of 0,
// and shows no usage for a member that has had no turn.
TEST_F(TeamsE2e, TheRosterAssumesTheWindowAnAgentDoesNotReport) {
    start_daemon({}, "default_session_user = \"\"\n");
    auto c = connect_typed();
    const Uuid team = create_team(*c).team.id;
    struct Case {
        std::string model;
        std::string prompt;
        std::uint32_t window;
        wire::ContextWindowSource source;
        std::uint8_t pct;
    };
    const Case cases[] = {
        {"house-model[1m]", "no-window", 1000000, wire::ContextWindowSource::Assumed, 0},
        {"house-1m-preview", "no-window", 1000000, wire::ContextWindowSource::Assumed, 0},
        {"HOUSE[1M]", "no-window", 200000, wire::ContextWindowSource::Assumed, 0},
        {"house", "zero-window", 0, wire::ContextWindowSource::Reported, 100},
    };
    std::vector<Uuid> workers;
    for (const auto& k : cases) {
        auto m = assignment(team, k.prompt);
        m.agent = claude_on(k.model);
        workers.push_back(request<sm::WorkerAssigned>(*c, m).worker_session_id.value_or(Uuid::nil()));
    }
    std::map<Uuid, wire::MemberUsage> usage;
    std::optional<std::optional<wire::MemberUsage>> leader_usage;
    ASSERT_TRUE(wait_until(
        [&] {
            auto roster = request<sm::TeamRoster>(*c, cm::GetTeamRoster{team});
            usage.clear();
            for (const auto& m : roster.members) {
                if (m.is_leader)
                    leader_usage = m.usage;
                else if (m.usage)
                    usage[m.session_id] = *m.usage;
            }
            return usage.size() == workers.size();
        },
        std::chrono::seconds(60)));
    ASSERT_TRUE(leader_usage);
    EXPECT_FALSE(*leader_usage);
    for (std::size_t i = 0; i < workers.size(); ++i) {
        const auto& u = usage[workers[i]];
        EXPECT_EQ(u.context_window, cases[i].window) << cases[i].model;
        EXPECT_EQ(u.context_window_source, cases[i].source) << cases[i].model;
        EXPECT_EQ(u.context_pct, cases[i].pct) << cases[i].model;
        EXPECT_EQ(u.turns, 1u) << cases[i].model;
    }
}

// A refresh is answered at once; five seconds later the leader's conversation starts afresh with
// a prompt naming the team and carrying the notes it left itself. A leader in a terminal cannot
// be reset: the answer is the same, and the failure is only logged.
TEST_F(TeamsE2e, ARefreshedLeaderStartsAfreshWithItsNotes) {
    start_daemon();
    auto c = connect_typed();
    const auto created = create_team(*c);
    ASSERT_TRUE(created.leader_session);
    const Uuid team = created.team.id;
    const std::string leader = created.leader_session->id.to_string();
    cm::ClaimSession claim;
    claim.session_id = created.leader_session->id;
    c->send(claim);
    ASSERT_TRUE(c->next<sm::SessionUpdated>());
    cm::SendInput turn;
    turn.session_id = created.leader_session->id;
    turn.input = "first turn";
    c->send(turn);
    ASSERT_TRUE(start_record(leader));

    const fs::path term_dir = dir.path() / "term";
    fs::create_directories(term_dir);
    init_repo(term_dir);
    commit_file(term_dir, "base.txt", "base\n", "base");
    cm::CreateTeam beta;
    beta.name = "beta";
    beta.working_dir = term_dir.string();
    beta.agent = wire::team_agent::Custom{"/bin/cat", std::nullopt};
    const auto term = request<sm::TeamCreated>(*c, beta);
    ASSERT_TRUE(term.leader_session);
    EXPECT_EQ(term.leader_session->mode, wire::SessionMode::Pty);

    for (const auto& [id, carryover] : {std::pair{team, std::optional<std::string>("  keep the \"plan\"\n ")},
                                        std::pair{term.team.id, std::optional<std::string>()}}) {
        auto r = request<sm::TeamLeaderRefreshScheduled>(*c, cm::RefreshTeamLeader{id, carryover});
        EXPECT_EQ(r.delay_ms, 5000u);
    }
    // The stand-in echoes the turn in its result, which the team keeps as the leader's answer: a
    // message that ends with the prompt.
    const std::string prompt =
        "[Velk team \"alpha\" - context refresh]\nYour previous conversation was discarded to free "
        "context. The team, its workers, its branches, and its standing orders are unchanged - only "
        "your own history is gone. Call team_status to re-read the roster before acting. Carryover "
        "you wrote for yourself:\nkeep the \"plan\"";
    std::string history;
    ASSERT_TRUE(wait_until(
        [&] {
            auto h = request<sm::TeamMessageHistory>(*c, cm::GetTeamMessages{team});
            history = wire::serialize_server_message(h);
            return std::any_of(h.messages.begin(), h.messages.end(),
                               [&](const wire::TeamChatMessage& m) { return m.payload.ends_with(prompt); });
        },
        std::chrono::seconds(60)))
        << history;
    // A second agent started, and not on the old conversation.
    std::ifstream log(log_path_);
    std::vector<std::string> starts;
    for (std::string line; std::getline(log, line);)
        if (line.find(leader) != std::string::npos) starts.push_back(line);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1].find("--resume"), std::string::npos) << starts[1];
    EXPECT_TRUE(
        wait_until([&] { return daemon->stderr_text().find("leader context refresh failed") != std::string::npos; },
                   std::chrono::seconds(60)));
}

TEST_F(TeamsE2e, AProjectsRunAsUserThatDoesNotExistHereStopsItsMembersFromStarting) {
    start_daemon();
    auto c = connect_typed();
    const std::string user = "velk-no-such-user";
    const Uuid project = create_project(*c, repo_, user);
    const std::string tail = ": run-as user '" + user + "' does not exist on " + platform::local_host_name() +
                             ". Create the team on the node that owns this directory, pick a user that exists here "
                             "(Projects > Run as), or clear default_session_user in this node's config.";
    cm::CreateTeam alpha;
    alpha.name = "alpha";
    alpha.working_dir = repo_.string();
    alpha.project_id = project;
    EXPECT_EQ(request<sm::Error>(*c, alpha).message, "cannot start the team leader" + tail);

    // A headless team starts no leader, so the project's user stops its first worker instead.
    cm::CreateTeam beta = alpha;
    beta.name = "beta";
    beta.headless = true;
    const Uuid team = request<sm::TeamCreated>(*c, beta).team.id;
    cm::SpawnWorker spawn;
    spawn.team_id = team;
    spawn.working_dir = repo_.string();
    auto assign = assignment(team, "task");
    assign.working_dir = repo_.string();
    cm::Handoff handoff;
    handoff.team_id = team;
    handoff.working_dir = repo_.string();
    handoff.prompt = "task";
    for (const wire::ClientMessage& request_of :
         {wire::ClientMessage(spawn), wire::ClientMessage(assign), wire::ClientMessage(handoff)}) {
        EXPECT_EQ(request<sm::Error>(*c, request_of).message, "cannot start the team worker" + tail)
            << wire::serialize_client_message(request_of);
    }
    EXPECT_FALSE(fs::exists(repo_ / ".velk" / "worktrees")) << "a refused worker left a checkout behind";
}

TEST_F(TeamsRunAs, TheProjectsUserRunsTheLeaderAndTheWorkersInsteadOfTheNodeDefault) {
    // The node's default names nobody here: only the project's user lets the members start.
    start_daemon({}, "default_session_user = \"velk-no-such-default\"\n");
    auto c = connect_typed();
    const Uuid project = create_project(*c, repo_, user_);
    cm::CreateTeam alpha;
    alpha.name = "alpha";
    alpha.working_dir = repo_.string();
    alpha.project_id = project;
    auto created = request<sm::TeamCreated>(*c, alpha);
    ASSERT_TRUE(created.leader_session);
    const Uuid team = created.team.id;
    EXPECT_EQ(created.leader_session->run_as_user, user_);
    const Uuid worker =
        request<sm::WorkerAssigned>(*c, assignment(team, "task")).worker_session_id.value_or(Uuid::nil());
    EXPECT_EQ(started_as(worker.to_string()), user_);

    // A team without a project falls back to the node's default.
    cm::CreateTeam beta;
    beta.name = "beta";
    beta.working_dir = repo_.string();
    auto plain = request<sm::Error>(*c, beta);
    EXPECT_NE(plain.message.find("run-as user 'velk-no-such-default' does not exist"), std::string::npos)
        << plain.message;

    // After a restart the revived worker runs as the project's user again.
    ASSERT_TRUE(daemon->stop());
    std::ofstream(log_path_, std::ios::trunc).flush();
    start_daemon({}, "default_session_user = \"velk-no-such-default\"\n");
    auto again = connect_typed();
    request<sm::TeamMessageDelivery>(*again, cm::RelayTeamMessage{team, created.leader_session->id, worker, "more"});
    EXPECT_EQ(started_as(worker.to_string()), user_);
}

}  // namespace
}  // namespace velk::test::teams
