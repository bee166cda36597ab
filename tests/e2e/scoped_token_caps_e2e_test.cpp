// What a member's, a chat's or a session's token may make a root velkd keep or send on, against a
// second local account: texts over their caps and writes past the team's budget are refused with
// the limit named, while the operator, following the member's terminal, stays connected and
// is served throughout. The daemon's token keeps its limits.
#include <algorithm>
#include <atomic>
#include <thread>

#include "e2e/teams_fixture.hpp"
#include "wire/messages.hpp"

namespace velk::test::teams {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using Kind = wire::ServerMessage::Kind;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const Uuid kOperator = Uuid::parse("00000000-0000-0000-0000-000000000000");

// The operator's client as an app is: it follows a member's terminal and types into a shell of
// its own, reading every frame as it comes.
class Operator {
public:
    Operator(int port, const Uuid& follows, const Uuid& shell)
        : ws_(port, kToken, "operator"), shell_(shell.to_string()) {
        for (const auto& id : {follows.to_string(), shell_}) {
            ws_.send_text(R"({"type":"subscribe_output","session_id":")" + id + R"("})");
            EXPECT_TRUE(ws_.next_of_type("attached", 60s));
        }
        ws_.send_text(R"({"type":"claim_session","session_id":")" + shell_ +
                      R"(","client_name":null,"reclaim_connection_ids":[],"force":false})");
        EXPECT_TRUE(ws_.next_of_type("session_updated", 60s));
        line_ended();
    }

    // The round trip of one keystroke in µs, reading past whatever else came; none when the echo
    // did not come or the connection ended.
    std::optional<double> echo() {
        if (++typed_ % 30 == 0) line_ended();
        const char c = static_cast<char>('a' + typed_ % 26);
        const auto t0 = Clock::now();
        ws_.send_text(R"({"type":"send_pty_input","session_id":")" + shell_ + R"(","data":")" + std::string(1, c) +
                      R"("})");
        while (Clock::now() - t0 < 30s) {
            auto m = ws_.read(30s);
            if (m.kind == FrameQueue::Message::Kind::closed || m.kind == FrameQueue::Message::Kind::error) {
                ended_ = true;
                return std::nullopt;
            }
            if (m.kind != FrameQueue::Message::Kind::binary) continue;
            auto out = parse_output_frame(WsFrame{true, m.data});
            if (out && out->session_id == shell_ && out->bytes.find(c) != std::string::npos)
                return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        }
        return std::nullopt;
    }
    bool ended() const { return ended_; }
    WsTestClient& ws() { return ws_; }

private:
    // A fresh line: what was typed is erased, and its echo read past.
    void line_ended() {
        ws_.send_text(R"({"type":"send_pty_input","session_id":")" + shell_ + R"(","data":"\u0015"})");
        const auto until = Clock::now() + 200ms;
        while (Clock::now() < until) ws_.read(20ms);
    }

    WsTestClient ws_;
    std::string shell_;
    int typed_ = 0;
    bool ended_ = false;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

class ScopedTokenCaps : public TeamsRunAs {
protected:
    std::string token_of(const Uuid& session) {
        auto child = process_with("VELK_SESSION_ID", session.to_string(), account_->uid());
        return child ? child->value("VELK_TOKEN") : "<no process of " + session.to_string() + ">";
    }
    // A client of `token` that reads every frame as it comes.
    std::unique_ptr<TypedClient> connect_with(const std::string& token) {
        auto c = std::make_unique<TypedClient>(daemon->port(), Unauthenticated{});
        cm::Auth auth;
        auth.token = token;
        auto result = c->auth(auth);
        EXPECT_TRUE(result && result->success);
        return c;
    }
    // The reply of `kind` to `request`, or the error that came in its place.
    static wire::ServerMessage ask(TypedClient& c, const wire::ClientMessage& request, Kind kind) {
        c.send(request);
        auto reply = c.next_matching(
            [&](const wire::ServerMessage& m) { return m.kind() == kind || m.kind() == Kind::Error; }, 60s);
        if (!reply) return sm::Error{"<no reply to " + std::string(wire::client_message_tag(request.kind())) + ">"};
        return std::move(*reply);
    }
    static std::string error_of(const wire::ServerMessage& m) {
        const auto* e = m.get_if<sm::Error>();
        return e ? e->message : "<no error>";
    }
    std::pair<Uuid, Uuid> team_with_leader(TypedClient& c) {
        cm::CreateTeam m;
        m.name = "alpha";
        m.working_dir = repo_.string();
        auto created = request<sm::TeamCreated>(c, m);
        EXPECT_TRUE(created.leader_session);
        const Uuid leader = created.leader_session ? created.leader_session->id : Uuid::nil();
        request<sm::TeamMessageDelivery>(c, cm::RelayTeamMessage{created.team.id, kOperator, leader, "hello"});
        return {created.team.id, leader};
    }
};

// The flood of the report: a member's token sends 120 team messages of 4 MiB, then messages
// within the cap as fast as it can. The large ones are refused unread, the others past the
// team's budget; the history keeps what was admitted; the operator, who follows the member's
// terminal (where each message shows), stays connected and its keystrokes are echoed throughout.
// The echo's pace, quiet and under the flood, is printed: a figure to read, not to assert.
TEST_F(ScopedTokenCaps, AMembersFloodIsRefusedPastItsCapsAndTheOperatorIsServedThroughout) {
    start_daemon({}, "default_session_user = " + toml_quoted(user_) + "\n");
    auto c = connect_typed();
    const auto [team_id, leader] = team_with_leader(*c);
    cm::NewSession shell;
    shell.working_dir = dir.path().string();
    shell.mode = wire::SessionMode::Pty;
    shell.command = "/bin/sh";
    shell.name = "operator shell";
    shell.run_as_user = "root";
    c->send(shell);
    auto created = c->next<sm::SessionCreated>(
        [](const sm::SessionCreated& s) { return s.session.name == "operator shell"; }, 60s);
    ASSERT_TRUE(created);
    const Uuid own = created->session.id;
    Operator op(daemon->port(), leader, own);
    auto member = connect_with(token_of(leader));

    std::vector<double> quiet;
    for (int i = 0; i < 100; ++i)
        if (auto us = op.echo()) quiet.push_back(*us);
    ASSERT_GE(quiet.size(), 90u);

    const std::string huge =
        wire::serialize_client_message(cm::RelayTeamMessage{team_id, leader, leader, std::string(4u << 20, 'x')});
    const std::string within =
        wire::serialize_client_message(cm::RelayTeamMessage{team_id, leader, leader, std::string(32 * 1024, 'y')});
    constexpr int kHuge = 120, kWithin = 300;
    std::atomic<int> sent{0};
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        for (int i = 0; i < kHuge; ++i, ++sent) member->frames().send_text(huge);
        for (int i = 0; i < kWithin || !stop; ++i, ++sent) member->frames().send_text(within);
    });
    // Echoed under the flood, each within the generous deadline of echo(); a few keystrokes not
    // echoed at all end the wait.
    std::vector<double> flooded;
    int unechoed = 0;
    while (!op.ended() && unechoed < 3 && (sent < kHuge + kWithin || flooded.size() < 60))
        if (auto us = op.echo())
            flooded.push_back(*us);
        else
            ++unechoed;
    stop = true;
    flood.join();
    EXPECT_FALSE(op.ended());
    EXPECT_GE(flooded.size(), 60u) << "keystrokes went unechoed under the flood";
    std::cout << "keystroke echo, median: quiet " << median(quiet) << " us, under the flood " << median(flooded)
              << " us\n";

    // Every request is answered: the large ones refused by their size, the others admitted up to
    // the team's budget and refused past it.
    const std::string too_large = "message too large for a session token: relay_team_message of " +
                                  std::to_string(huge.size()) + " bytes exceeds its limit of ";
    const std::string budget = "too many writes from session tokens of team " + team_id.to_string() +
                               ": at most 200 requests or 16777216 bytes in 10 minutes";
    int large_refused = 0, budget_refused = 0, delivered = 0, other = 0;
    for (int answered = 0; answered < sent;) {
        auto m = member->next_matching(
            [](const wire::ServerMessage& m) {
                return m.kind() == Kind::Error || m.kind() == Kind::TeamMessageDelivery;
            },
            60s);
        ASSERT_TRUE(m) << answered << " of " << sent << " answered";
        ++answered;
        if (m->kind() == Kind::TeamMessageDelivery)
            ++delivered;
        else if (error_of(*m).starts_with(too_large))
            ++large_refused;
        else if (error_of(*m) == budget)
            ++budget_refused;
        else
            ADD_FAILURE() << ++other << ": " << error_of(*m);
    }
    EXPECT_EQ(large_refused, kHuge);
    EXPECT_EQ(delivered, 200);
    EXPECT_EQ(budget_refused, sent - kHuge - 200);

    // The history holds only what was admitted, and the operator is served it.
    auto history = ask(*c, cm::GetTeamMessages{team_id}, Kind::TeamMessageHistory);
    ASSERT_TRUE(history.get_if<sm::TeamMessageHistory>()) << error_of(history);
    std::size_t from_member = 0;
    for (const auto& m : history.get_if<sm::TeamMessageHistory>()->messages)
        if (m.from_session_id == leader && m.to_session_id == leader) {
            ++from_member;
            EXPECT_EQ(m.payload.size(), 32u * 1024);
        }
    EXPECT_EQ(from_member, 200u);
    EXPECT_EQ(daemon->stderr_text().find("client exceeded its outbound limit"), std::string::npos);

    // The daemon's own token keeps its limits.
    auto full = ask(*c, cm::RelayTeamMessage{team_id, kOperator, leader, std::string(4u << 20, 'z')},
                    Kind::TeamMessageDelivery);
    EXPECT_TRUE(full.get_if<sm::TeamMessageDelivery>()) << error_of(full);
}

// A chat agent's title and a session's attention text are capped for their tokens, refused with
// the limit named and the stored record unchanged; the daemon's token keeps its limits.
TEST_F(ScopedTokenCaps, AChatTitleAndAnAttentionTextAreCappedForTheirTokens) {
    start_daemon({}, "default_session_user = " + toml_quoted(user_) + "\n");
    auto c = connect_typed();
    const auto [chat, agent] = chat_with_agent(*c, dir.path() / "chat", account_->uid());
    ASSERT_TRUE(agent);
    auto chat_agent = connect_with(agent->value("VELK_TOKEN"));
    const auto stored = [&] {
        auto listed = ask(*c, wire::ClientMessage(wire::ClientMessage::Kind::ListChats), Kind::ChatList);
        for (const auto& info :
             listed.get_if<sm::ChatList>() ? listed.get_if<sm::ChatList>()->chats : std::vector<wire::ChatInfo>{})
            if (info.id == chat) return info;
        return wire::ChatInfo{};
    };
    // The refusal of `text` sent as it is.
    const auto refusal = [&](const std::string& text) {
        chat_agent->frames().send_text(text);
        auto refused = chat_agent->next<sm::Error>({}, 60s);
        return refused ? refused->message : "<no error>";
    };
    const auto as_sent = [](const wire::ClientMessage& m) { return wire::serialize_client_message(m); };

    EXPECT_EQ(refusal(as_sent(cm::RenameChat{chat, std::string(300, 't')})),
              "rename_chat title of 300 bytes exceeds its limit of 256 bytes for a session token");
    const std::string huge_title = as_sent(cm::RenameChat{chat, std::string(16u << 20, 't')});
    const std::string unread = "message too large for a session token: rename_chat of " +
                               std::to_string(huge_title.size()) + " bytes exceeds its limit of ";
    EXPECT_TRUE(refusal(huge_title).starts_with(unread)) << unread;
    EXPECT_EQ(stored().title, "Plan");
    chat_agent->send(cm::RenameChat{chat, "A plan in five words"});
    EXPECT_TRUE(chat_agent->next<sm::ChatUpdated>(
        [&](const sm::ChatUpdated& u) { return u.chat.title == "A plan in five words"; }, 60s));
    EXPECT_EQ(stored().title, "A plan in five words");

    // The chat agent's session waits on a question: its text is capped, and so is the reason.
    ASSERT_TRUE(wait_until([&] { return stored().session_id.has_value(); }, 60s));
    const Uuid session = *stored().session_id;
    const auto waiting = [&](std::string reason, std::string prompt) {
        return wire::ClientMessage(cm::SetSessionAttention{session, true, std::move(reason), std::move(prompt)});
    };
    EXPECT_EQ(refusal(as_sent(waiting("question", std::string(5000, 'p')))),
              "set_session_attention prompt of 5000 bytes exceeds its limit of 4096 bytes for a session token");
    EXPECT_EQ(refusal(as_sent(waiting(std::string(300, 'r'), "?"))),
              "set_session_attention reason of 300 bytes exceeds its limit of 256 bytes for a session token");
    EXPECT_TRUE(refusal(as_sent(waiting("question", std::string(8u << 20, 'p'))))
                    .starts_with("message too large for a session token: set_session_attention of "));
    const auto asked = [&](TypedClient& by, std::size_t size) {
        return by.next<sm::SessionUpdated>(
            [&](const sm::SessionUpdated& u) {
                return u.session.id == session && u.session.attention_prompt &&
                       u.session.attention_prompt->size() == size;
            },
            60s);
    };
    chat_agent->send(waiting("question", "Which file?"));
    EXPECT_TRUE(asked(*chat_agent, 11));

    // The daemon's token sets a text of a size no session token may.
    c->send(waiting("question", std::string(1u << 20, 'p')));
    EXPECT_TRUE(asked(*c, 1u << 20));
}

// Once every worker slot is taken, a member's token queues no more than 32 assignments (each rides
// in the team's record, which every change sends whole); the daemon's token queues on.
TEST_F(ScopedTokenCaps, AMembersQueueOfAssignmentsIsBounded) {
    start_daemon({}, "default_session_user = " + toml_quoted(user_) + "\n");
    auto c = connect_typed();
    const auto [team_id, leader] = team_with_leader(*c);
    auto member = connect_with(token_of(leader));
    for (int i = 0; i < 5; ++i) {
        cm::SpawnWorker spawn;
        spawn.team_id = team_id;
        spawn.working_dir = repo_.string();
        request<sm::WorkerSpawned>(*c, spawn);
    }
    const auto queued_at = [](const wire::ServerMessage& m) -> std::uint64_t {
        const auto* a = m.get_if<sm::WorkerAssigned>();
        return a && a->queued ? a->queue_position.value_or(0) : 0;
    };
    for (std::uint64_t i = 1; i <= 32; ++i) {
        auto queued = ask(*member, assignment(team_id, "task " + std::to_string(i)), Kind::WorkerAssigned);
        ASSERT_EQ(queued_at(queued), i) << error_of(queued);
    }
    EXPECT_EQ(error_of(ask(*member, assignment(team_id, "one more"), Kind::WorkerAssigned)),
              "team " + team_id.to_string() + " has 32 queued assignments: a session token may queue at most 32");
    EXPECT_EQ(queued_at(ask(*c, assignment(team_id, "the operator's"), Kind::WorkerAssigned)), 33u);
}

}  // namespace
}  // namespace velk::test::teams
