// A team member still running when its daemon stops comes back on the conversation it had: the
// agent's conversation id is stored when the agent reports it, not only when its process ends.
#include "e2e/teams_fixture.hpp"

namespace velk::test::teams {
namespace {

TEST_F(TeamsE2e, ALeaderRunningAtShutdownResumesItsConversationWhenRevived) {
    start_daemon();
    std::string team, leader;
    auto turn = [&](WsTestClient& c, const std::string& text) {
        c.send_text(R"({"type":"claim_session","session_id":")" + leader +
                    R"(","client_name":null,"reclaim_connection_ids":[],"force":false})");
        ASSERT_TRUE(c.next_of_type("session_updated"));
        c.send_text(R"({"type":"send_input","session_id":")" + leader + R"(","input":")" + text + R"("})");
        // The stand-in's answer becomes a team message once its result line, which names the
        // conversation, has been read.
        std::string history;
        ASSERT_TRUE(wait_until([&] {
            history = request(c, R"({"type":"get_team_messages","team_id":")" + team + "\"}", "team_message_history");
            return history.find(text + R"(","sent_at")") != std::string::npos;
        }, std::chrono::seconds(60))) << history;
    };
    {
        auto c = connect();
        const std::string created = create_team(*c);
        team = at(created, "team.id");
        leader = at(created, "leader_session.id");
        turn(*c, "first turn");
    }
    // The leader's agent is still running: nothing but the report stored its conversation.
    ASSERT_TRUE(daemon->stop());
    start_daemon();
    auto c = connect();
    turn(*c, "second turn");

    std::ifstream log(log_path_);
    std::vector<std::string> starts;
    for (std::string line; std::getline(log, line);)
        if (line.find(leader) != std::string::npos) starts.push_back(line);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].find("--resume"), std::string::npos) << starts[0];
    EXPECT_NE(starts[1].find("\"--resume\", \""), std::string::npos) << starts[1];
}

}  // namespace
}  // namespace velk::test::teams
