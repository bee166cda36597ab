// A team member still running when its daemon stops comes back on the conversation it had: the
// agent's conversation id is stored when the agent reports it, not only when its process ends.
#include <algorithm>

#include "e2e/edit_bursts.hpp"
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

// A team member renamed in a burst, each rename answered, comes back after a restart under the name
// the last rename gave it, as stored once that rename was answered.
TEST_F(TeamsE2e, ARevivedMemberHasTheNameOfItsLastRename) {
    start_daemon();
    Uuid leader;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string expected;
        {
            auto c = connect_typed();
            if (leader.is_nil()) {
                const auto created = create_team(*c);
                ASSERT_TRUE(created.leader_session);
                leader = created.leader_session->id;
            }
            // The node runs it: each rename is answered beside the record its clients are sent.
            auto last = edit_burst(*c, leader, "lead" + std::to_string(round), 40, 2);
            ASSERT_TRUE(last);
            expected = last->name;
        }
        ASSERT_TRUE(daemon->stop());
        start_daemon();
        std::optional<wire::SessionInfo> revived;
        ASSERT_TRUE(wait_until(
            [&] {
                auto c = connect_typed();
                revived = listed_record(*c, leader);
                return revived.has_value();
            },
            std::chrono::seconds(60)));
        EXPECT_EQ(revived->name, expected);
    }
}

}  // namespace
}  // namespace velk::test::teams
