// A worker's agent reaches its daemon with what the daemon handed it: on a daemon bound to
// loopback (where the machine's other addresses answer nothing) its report through the velk tool
// arrives, and the leader's wait sees it. A worker whose agent ends without reporting is reported
// by its Stop hook, with its last message and never as a success.
#include "e2e/teams_fixture.hpp"
#include "platform/program_output.hpp"

namespace velk::test::teams {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;

TEST_F(TeamsE2e, AWorkerOnALoopbackDaemonReportsThroughTheVelkTool) {
    VelkdProcess::Options options;
    options.bind = "127.0.0.1";
    start_daemon(options);
    auto c = connect_typed();
    const Uuid team = create_team(*c).team.id;
    // The worker's turn is a tool call of `velk team mcp`, started by the agent with the
    // environment the daemon gave it.
    const auto assigned = request<sm::WorkerAssigned>(*c, assignment(team, "report all done"));
    ASSERT_TRUE(assigned.worker_session_id);
    const Uuid worker = *assigned.worker_session_id;
    cm::TeamWait wait;
    wait.team_id = team;
    wait.for_session_ids = std::vector<Uuid>{worker};
    wait.timeout_ms = 60000;
    const auto waited = request<sm::TeamWaitResult>(*c, wait, std::chrono::seconds(90));
    EXPECT_FALSE(waited.timed_out);
    EXPECT_EQ(waited.completed_workers, std::vector<Uuid>{worker});

    const auto results = request<sm::TeamList>(*c, cm::GetTeam{team});
    ASSERT_EQ(results.teams.size(), 1u) << wire::serialize_server_message(results);
    const auto* reported = results.teams[0].worker_results.find(worker.to_string());
    ASSERT_TRUE(reported && reported->result) << wire::serialize_server_message(results);
    EXPECT_NE(reported->result->find("all done"), std::string::npos) << *reported->result;
}

// The Stop hook runs of the stand-in's log, for the session `session` (all when empty).
std::vector<json::Value> stop_hook_runs(const fs::path& log, const std::string& session = {}) {
    std::vector<json::Value> runs;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"stop_hook\"") == std::string::npos) continue;
        json::Value run = json::parse(line);
        if (session.empty() || at(line, "stop_hook") == session) runs.push_back(std::move(run));
    }
    return runs;
}

TEST_F(TeamsE2e, AWorkerThatEndsWithoutReportingIsReportedByItsStopHook) {
    // The stand-in runs the Stop hooks the daemon installed, as claude does at the end of each turn.
    start_daemon({}, {}, "STANDIN_STOP_HOOKS = \"1\"\n");
    auto c = connect_typed();
    const Uuid team = create_team(*c).team.id;

    // It says its last words and exits: the hand-off ends with them, unverified.
    const auto salvaged = request<sm::HandoffResult>(*c, handoff_of(team, "quit the parser half done, tests red"),
                                                     std::chrono::seconds(120));
    EXPECT_TRUE(salvaged.completed) << wire::serialize_server_message(salvaged);
    EXPECT_EQ(salvaged.reported_via, wire::ReportedVia::StopHookFallback);
    EXPECT_EQ(salvaged.success, std::nullopt);
    EXPECT_EQ(salvaged.result, std::optional<std::string>("the parser half done, tests red"));

    // A last message longer than a member's token may send goes as its end, the cut said.
    const auto long_one = request<sm::HandoffResult>(
        *c, handoff_of(team, "quit-long 100000 and that is where it stands"), std::chrono::seconds(120));
    EXPECT_EQ(long_one.reported_via, wire::ReportedVia::StopHookFallback) << wire::serialize_server_message(long_one);
    ASSERT_TRUE(long_one.result);
    EXPECT_LE(long_one.result->size(), 64u * 1024);
    EXPECT_TRUE(long_one.result->ends_with("...and that is where it stands")) << long_one.result->substr(0, 200);
    EXPECT_EQ(long_one.result->rfind("[the first ", 0), 0u) << long_one.result->substr(0, 200);

    // One that reported is left as it reported: its hook, run after the report, adds nothing.
    const auto reported =
        request<sm::HandoffResult>(*c, handoff_of(team, "report all green"), std::chrono::seconds(120));
    EXPECT_EQ(reported.reported_via, wire::ReportedVia::Explicit) << wire::serialize_server_message(reported);
    const std::string worker = reported.worker_session_id.to_string();
    ASSERT_TRUE(wait_until([&] { return !stop_hook_runs(log_path_, worker).empty(); }, std::chrono::seconds(60)));
    const auto kept = request<sm::TeamList>(*c, cm::GetTeam{team});
    ASSERT_EQ(kept.teams.size(), 1u);
    const auto* result = kept.teams[0].worker_results.find(worker);
    ASSERT_TRUE(result && result->result) << wire::serialize_server_message(kept);
    EXPECT_EQ(result->reported_via, wire::ReportedVia::Explicit);
    EXPECT_NE(result->result->find("all green"), std::string::npos) << *result->result;

    // Run where it has nothing to do, it says nothing and asks nothing: without a team
    // environment, and for the leader.
    const auto team_text = team.to_string();
    const auto leader = kept.teams[0].leader_session_id.to_string();
    for (const auto& env : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {{"VELK_TEAM_ID", ""}, {"VELK_SESSION_ID", ""}, {"VELK_DAEMON_SOCKET", ""}},
             {{"VELK_TEAM_ID", team_text},
              {"VELK_SESSION_ID", leader},
              {"VELK_TEAM_ROLE", "leader"},
              {"VELK_DAEMON_SOCKET", "127.0.0.1:" + std::to_string(daemon->port())},
              {"VELK_TOKEN", kToken}}}) {
        platform::ProgramRun hook;
        hook.program = kVelk.string();
        hook.args = {"internal", "stop"};
        hook.env = env;
        hook.limit = std::chrono::seconds(60);
        const auto run = platform::run_program(hook);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out + run.err, "");
    }
    EXPECT_EQ(request<sm::TeamList>(*c, cm::GetTeam{team}).teams[0].worker_results.size(), 3u);

    // Every run of the hook ended quietly, the one that reported included.
    const auto runs = stop_hook_runs(log_path_);
    EXPECT_GE(runs.size(), 3u);
    for (const auto& run : runs) {
        std::string text;
        wire::write(text, run);
        EXPECT_EQ(run.find("exit")->as_u64(), 0u) << text;
        EXPECT_EQ(run.find("stderr")->as_string(), "") << text;
        EXPECT_EQ(run.find("stdout")->as_string(), "") << text;
    }
}

// Many repositories track their own .claude/settings.json. A worker's checkout keeps it as it is,
// and the Stop hook goes into the agent's local settings there instead, which the repository does
// not see: a worker that ends without reporting is reported by it all the same.
TEST_F(TeamsE2e, AWorkerInARepositoryThatTracksItsClaudeSettingsIsReportedByItsStopHook) {
    const fs::path repo = dir.path() / "tracked";
    fs::create_directories(repo / ".claude");
    init_repo(repo);
    const std::string theirs = "{\n  \"permissions\": {\n    \"allow\": [\"Bash(make:*)\"]\n  }\n}\n";
    commit_file(repo, ".claude/settings.json", theirs, "the project's claude settings");
    start_daemon({}, {}, "STANDIN_STOP_HOOKS = \"1\"\n");
    auto c = connect_typed();
    cm::CreateTeam create;
    create.name = "tracked";
    create.working_dir = repo.string();
    const Uuid team = request<sm::TeamCreated>(*c, create).team.id;

    const auto salvaged =
        request<sm::HandoffResult>(*c, handoff_of(team, "quit left it half done"), std::chrono::seconds(120));
    EXPECT_TRUE(salvaged.completed) << wire::serialize_server_message(salvaged);
    EXPECT_EQ(salvaged.reported_via, wire::ReportedVia::StopHookFallback);
    EXPECT_EQ(salvaged.result, std::optional<std::string>("left it half done"));
    const fs::path worktree = repo / ".velk" / "worktrees" / salvaged.worker_session_id.to_string();
    for (const fs::path& checkout : {repo, worktree}) {
        EXPECT_EQ(read_file(checkout / ".claude" / "settings.json"), theirs) << checkout;
        EXPECT_TRUE(fs::exists(checkout / ".claude" / "settings.local.json")) << checkout;
        EXPECT_EQ(git_in(checkout, {"status", "--porcelain", "--untracked-files=all"}), "") << checkout;
    }
}

}  // namespace
}  // namespace velk::test::teams
