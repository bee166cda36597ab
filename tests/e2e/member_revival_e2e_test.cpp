// A team member still running when its daemon stops comes back on the conversation it had: the
// agent's conversation id is stored when the agent reports it, not only when its process ends.
#include <algorithm>

#include "e2e/teams_fixture.hpp"

namespace velk::test::teams {
namespace {

TEST_F(TeamsE2e, ALeaderRunningAtShutdownResumesItsConversationWhenRevived) {
    start_daemon();
    Uuid team, leader;
    auto turn = [&](TypedClient& c, const std::string& text) {
        wire::client_message::ClaimSession claim;
        claim.session_id = leader;
        c.send(claim);
        ASSERT_TRUE(c.next<wire::server_message::SessionUpdated>());
        c.send(wire::client_message::SendInput{leader, text, std::nullopt});
        // The stand-in's answer becomes a team message once its result line, which names the
        // conversation, has been read.
        std::string history;
        ASSERT_TRUE(wait_until(
            [&] {
                const auto h =
                    request<wire::server_message::TeamMessageHistory>(c, wire::client_message::GetTeamMessages{team});
                history = wire::serialize_server_message(h);
                return std::any_of(h.messages.begin(), h.messages.end(),
                                   [&](const wire::TeamChatMessage& m) { return m.payload.ends_with(text); });
            },
            std::chrono::seconds(60)))
            << history;
    };
    {
        auto c = connect_typed();
        const auto created = create_team(*c);
        team = created.team.id;
        ASSERT_TRUE(created.leader_session);
        leader = created.leader_session->id;
        turn(*c, "first turn");
    }
    // The leader's agent is still running: nothing but the report stored its conversation.
    ASSERT_TRUE(daemon->stop());
    start_daemon();
    auto c = connect_typed();
    turn(*c, "second turn");

    std::ifstream log(log_path_);
    std::vector<std::string> starts;
    for (std::string line; std::getline(log, line);)
        if (line.find(leader.to_string()) != std::string::npos) starts.push_back(line);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].find("--resume"), std::string::npos) << starts[0];
    EXPECT_NE(starts[1].find("\"--resume\", \""), std::string::npos) << starts[1];
}

}  // namespace
}  // namespace velk::test::teams
