// A worker's agent reaches its daemon with what the daemon handed it: on a daemon bound to
// loopback (where the machine's other addresses answer nothing) its report through the velk tool
// arrives, and the leader's wait sees it.
#include "e2e/teams_fixture.hpp"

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

}  // namespace
}  // namespace velk::test::teams
