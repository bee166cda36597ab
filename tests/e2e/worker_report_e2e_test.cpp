// A worker's agent reaches its daemon with what the daemon handed it: on a daemon bound to
// loopback (where the machine's other addresses answer nothing) its report through the velk tool
// arrives, and the leader's wait sees it.
#include "e2e/teams_fixture.hpp"

namespace velk::test::teams {
namespace {

TEST_F(TeamsE2e, AWorkerOnALoopbackDaemonReportsThroughTheVelkTool) {
    VelkdProcess::Options options;
    options.bind = "127.0.0.1";
    start_daemon(options);
    auto c = connect();
    const std::string team = at(create_team(*c), "team.id");
    // The worker's turn is a tool call of `velk team mcp`, started by the agent with the
    // environment the daemon gave it.
    const std::string worker =
        at(request(*c, R"({"type":"assign","team_id":")" + team + R"(","prompt":"report all done"})", "worker_assigned"),
           "worker_session_id");
    c->send_text(R"({"type":"team_wait","team_id":")" + team + R"(","for_session_ids":[")" + worker +
                 R"("],"timeout_ms":60000})");
    auto waited = c->next_of_type("team_wait_result", std::chrono::seconds(90));
    ASSERT_TRUE(waited);
    EXPECT_EQ(at(*waited, "timed_out"), "false");
    EXPECT_EQ(string_list(at(*waited, "completed_workers")), std::vector<std::string>{worker});

    auto results = request(*c, R"({"type":"get_team","team_id":")" + team + R"("})", "team_list");
    EXPECT_NE(results.find("all done"), std::string::npos) << results;
}

}  // namespace
}  // namespace velk::test::teams
