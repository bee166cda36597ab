// What a session token may ask for, and the token registry.
#include <gtest/gtest.h>

#include "daemon/rpc/session_scope.hpp"
#include "wire/messages.hpp"

namespace velk::rpc {
namespace {

const Uuid kOwn = Uuid::parse("5d8a6c1e-2b3f-4a7d-9e0c-1f2a3b4c5d6e");
const Uuid kTeam = Uuid::parse("0b6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6f");
const std::string own = kOwn.to_string(), other = "11111111-2222-4333-8444-555555555555", team = kTeam.to_string();

TEST(SessionScope, OnlyItsOwnSessionAndTeam) {
    SessionScope scope{kOwn, kTeam};
    SessionScope no_team{kOwn, std::nullopt};
    struct Case {
        std::string json;
        bool permitted;
        bool permitted_without_team;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"type":"keepalive"})", true, true},
             {R"({"type":"attach","session_id":")" + own + "\"}", true, true},
             {R"({"type":"attach","session_id":")" + other + "\"}", false, false},
             {R"({"type":"send_pty_input","session_id":")" + own + R"(","data":"x"})", true, true},
             {R"({"type":"get_session_history","session_id":")" + other + "\"}", false, false},
             {R"({"type":"kill_session","session_id":")" + own + "\"}", false, false},
             {R"({"type":"list_sessions"})", false, false},
             {R"({"type":"list_directory","path":"/"})", false, false},
             {R"({"type":"get_team","team_id":")" + team + "\"}", true, false},
             {R"({"type":"get_team","team_id":")" + other + "\"}", false, false},
             {R"({"type":"get_team_inbox","team_id":")" + team + R"(","session_id":")" + own + "\"}", true, false},
             {R"({"type":"get_team_inbox","team_id":")" + team + R"(","session_id":")" + other + "\"}", false, false},
             {R"({"type":"relay_team_message","team_id":")" + team + R"(","from_session_id":")" + other +
                  R"(","payload":"x"})",
              false, false},
             {R"({"type":"delete_team","team_id":")" + team + "\"}", false, false},
         }) {
        auto m = wire::decode_client_message(c.json);
        EXPECT_EQ(session_token_permits(m, scope), c.permitted) << c.json;
        EXPECT_EQ(session_token_permits(m, no_team), c.permitted_without_team) << c.json;
    }
}

TEST(SessionTokens, IssueFindRevoke) {
    SessionTokens tokens;
    auto first = tokens.issue({kOwn, std::nullopt});
    EXPECT_EQ(first.size(), 64u);
    ASSERT_TRUE(tokens.find(first));
    EXPECT_EQ(tokens.find(first)->session_id, kOwn);
    auto second = tokens.issue({kOwn, kTeam});  // replaces the first
    EXPECT_FALSE(tokens.find(first));
    EXPECT_EQ(tokens.find(second)->team_id, kTeam);
    EXPECT_FALSE(tokens.find(""));
    EXPECT_FALSE(tokens.find(second.substr(1)));
    tokens.revoke(kOwn);
    EXPECT_FALSE(tokens.find(second));
    EXPECT_EQ(tokens.size(), 0u);
}

}  // namespace
}  // namespace velk::rpc
