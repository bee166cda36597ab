// What a session token may ask for, and the token registry.
#include <gtest/gtest.h>

#include "daemon/rpc/session_scope.hpp"
#include "wire/messages.hpp"

namespace velk::rpc {
namespace {

// The three ids a scope can hold. They are parsed during static initialization, and the strings
// and scopes below are built from them in declaration order, so they must stay above those.
const Uuid kOwn = Uuid::parse("5d8a6c1e-2b3f-4a7d-9e0c-1f2a3b4c5d6e");
const Uuid kTeam = Uuid::parse("0b6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6f");
const Uuid kChat = Uuid::parse("7a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
// Text forms for splicing into the JSON cases. The value of other matches none of the three ids,
// so a request naming it asks for something outside both scopes.
const std::string own = kOwn.to_string(), other = "11111111-2222-4333-8444-555555555555", team = kTeam.to_string(),
                  chat = kChat.to_string();
// A team member's token and a chat agent's.
const SessionScope kMember{kOwn, kTeam, std::nullopt};
// A scope lists session, team and chat in that order. This one shares the member's session id but
// has no team, so a row true for the member and false here turns on the team.
const SessionScope kChatAgent{kOwn, std::nullopt, kChat};

// Decodes each request once and puts it to both scopes. Naming an id the scope holds is not
// enough: attach to the own session passes, while kill_session on that same session and
// delete_team on the member's own team are refused. Requests without an id differ too: keepalive
// passes for both, list_sessions for neither, and list_agent_models for the member alone.
TEST(SessionScope, OnlyItsOwnSessionTeamAndChat) {
    struct Case {
        // The raw strings stop right after an opening quote so that an id can be spliced in. The
        // text that follows has to close that quote, or the case is no longer valid JSON.
        std::string json;
        bool member;
        bool chat_agent;
    };
    // A request with two ids needs both to fit: get_team_inbox with the own team passes with the
    // own session and fails with another one. Optional fields count as well, since update_team
    // passes with a summary and fails with a permission_mode or a name.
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
             // What the team tools send, and no more.
             {R"({"type":"update_team","team_id":")" + team + R"(","summary":"s","worker_instructions":"w"})", true,
              false},
             {R"({"type":"update_team","team_id":")" + other + R"(","summary":"s"})", false, false},
             {R"({"type":"update_team","team_id":")" + team + R"(","permission_mode":"bypass"})", false, false},
             {R"({"type":"update_team","team_id":")" + team + R"(","name":"n"})", false, false},
             {R"({"type":"refresh_team_leader","team_id":")" + team + "\"}", true, false},
             // Workers of the configured agents, with no arguments, flags or program of the member's.
             {R"({"type":"assign","team_id":")" + team + R"(","prompt":"p","agent":{"kind":"claude","model":"m"}})",
              true, false},
             {R"({"type":"assign","team_id":")" + team + R"(","prompt":"p","agent":{"kind":"claude","args":[]}})", true,
              false},
             {R"({"type":"assign","team_id":")" + team +
                  R"(","prompt":"p","agent":{"kind":"codex","args":["-c","x"]}})",
              false, false},
             {R"({"type":"handoff","team_id":")" + team +
                  R"(","prompt":"p","agent":{"kind":"claude","model":"--settings=s"}})",
              false, false},
             {R"({"type":"handoff","team_id":")" + team +
                  R"(","prompt":"p","agent":{"kind":"custom","command":"/bin/sh"}})",
              false, false},
             {R"({"type":"spawn_worker","team_id":")" + team + R"(","working_dir":"/w"})", true, false},
             {R"({"type":"spawn_worker","team_id":")" + team +
                  R"(","working_dir":"/w","arguments":["--settings","s"]})",
              false, false},
             {R"({"type":"spawn_worker","team_id":")" + team +
                  R"(","working_dir":"/w","agent":{"kind":"open_code","args":["x"]}})",
              false, false},
             {R"({"type":"list_agent_models"})", true, false},
             // What the chat tools send.
             {R"({"type":"rename_chat","chat_id":")" + chat + R"(","title":"t"})", false, true},
             {R"({"type":"rename_chat","chat_id":")" + other + R"(","title":"t"})", false, false},
             {R"({"type":"list_chat_context","chat_id":")" + chat + "\"}", false, true},
             {R"({"type":"read_chat_context_file","chat_id":")" + chat + R"(","path":"a"})", false, true},
             {R"({"type":"list_chats"})", false, false},
             {R"({"type":"delete_chat","chat_id":")" + chat + "\"}", false, false},
         }) {
        // The rule works on the decoded message, so the fields it judges are the ones the wire
        // decoder fills in from this text.
        auto m = wire::decode_client_message(c.json);
        EXPECT_EQ(session_token_permits(m, kMember), c.member) << c.json;
        EXPECT_EQ(session_token_permits(m, kChatAgent), c.chat_agent) << c.json;
    }
}

// Sets the id and leaves the other fields at their defaults, so a push built from it can be told
// apart by its id alone.
wire::SessionInfo session(const Uuid& id) {
    wire::SessionInfo info;
    info.id = id;
    return info;
}

// The outgoing side of the same scopes: scoped_push gives back a message when the scope may see it
// and an empty optional when it may not.
TEST(SessionScope, PushesCarryOnlyWhatTheScopeMayRead) {
    namespace sm = wire::server_message;
    // One foreign id stands in for a session, team, chat, project and task alike, so it must
    // differ from the three ids in the scopes.
    const Uuid stranger = Uuid::parse(other);
    wire::Team own_team, other_team;
    own_team.id = kTeam;
    other_team.id = stranger;
    wire::ChatInfo own_chat;
    own_chat.id = kChat;
    struct Case {
        wire::ServerMessage message;
        bool member;
        bool chat_agent;
    };
    // NotesChanged carries no id that could match a scope, and the expected answer is to hold it
    // back from both.
    for (const auto& c : std::vector<Case>{
             {sm::SessionUpdated{session(kOwn)}, true, true},
             {sm::SessionUpdated{session(stranger)}, false, false},
             {sm::SessionKilled{stranger}, false, false},
             {sm::Output{kOwn, 1, "x"}, true, true},
             {sm::Output{stranger, 1, "x"}, false, false},
             {sm::TeamUpdated{own_team}, true, false},
             {sm::TeamUpdated{other_team}, false, false},
             {sm::ChatUpdated{own_chat}, false, true},
             {sm::ChatDeleted{stranger}, false, false},
             {sm::ProjectDeleted{stranger}, false, false},
             {sm::TaskDeleted{stranger}, false, false},
             {wire::ServerMessage(wire::ServerMessage::Kind::NotesChanged), false, false},
         }) {
        EXPECT_EQ(scoped_push(c.message, kMember).has_value(), c.member) << wire::server_message_tag(c.message.kind());
        EXPECT_EQ(scoped_push(c.message, kChatAgent).has_value(), c.chat_agent)
            << wire::server_message_tag(c.message.kind());
    }
    // A session list shows only its own session.
    auto list = scoped_push(sm::SessionList{{session(stranger), session(kOwn)}}, kMember);
    // Stops the test here on an empty result, because the next line dereferences it.
    ASSERT_TRUE(list);
    const auto& shown = list->get_if<sm::SessionList>()->sessions;
    // The foreign session was put first in the list, so a size of one with the own id in front
    // shows filtering by id and not a cut after the first entry.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown.front().id, kOwn);
}

// Follows one session through two tokens. The registry holds one token per session, so issuing
// again for kOwn ends the earlier token.
TEST(SessionTokens, IssueFindRevoke) {
    SessionTokens tokens;
    auto first = tokens.issue({kOwn, std::nullopt, std::nullopt});
    EXPECT_EQ(first.size(), 64u);
    ASSERT_TRUE(tokens.find(first));
    EXPECT_EQ(tokens.find(first)->session_id, kOwn);
    auto second = tokens.issue(kMember);  // replaces the first
    EXPECT_FALSE(tokens.find(first));
    // The scope found is the one given with the second issue. The first had no team, so a team
    // here shows that the new scope came with the new token.
    EXPECT_EQ(tokens.find(second)->team_id, kTeam);
    EXPECT_FALSE(tokens.find(""));
    // Drops the first character, leaving 63 of 64: a partial token must not match.
    EXPECT_FALSE(tokens.find(second.substr(1)));
    // Revoking goes by session id, not by token text, so the caller need not have kept the token.
    tokens.revoke(kOwn);
    EXPECT_FALSE(tokens.find(second));
    // Zero also shows that the replaced token left no entry behind.
    EXPECT_EQ(tokens.size(), 0u);
}

}  // namespace
}  // namespace velk::rpc
