// Claims as every client sees them: each claim, forced takeover and release on disconnect is
// announced to all, under the name the claiming request gives; and requests about a session
// nobody knows are answered.
#include <gtest/gtest.h>

#include <string>

#include "e2e/session_e2e_fixture.hpp"

namespace velk::test {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;

class ClaimsE2e : public SessionDaemonTest {
protected:
    // A client that authenticates with `client_name`; its connection id in `connection_id`.
    std::unique_ptr<TypedClient> client(const std::optional<std::string>& client_name, std::string& connection_id) {
        auto c = std::make_unique<TypedClient>(daemon_->port(), Scripted{});
        cm::Auth auth;
        auth.token = kTestToken;
        auth.client_name = client_name;
        auto result = c->auth(auth);
        connection_id = result ? result->connection_id.value_or("") : "";
        EXPECT_FALSE(connection_id.empty());
        return c;
    }
    void claim_as(TypedClient& c, const Uuid& id, const std::optional<std::string>& client_name, bool force) {
        cm::ClaimSession m;
        m.session_id = id;
        m.client_name = client_name;
        m.force = force;
        c.send(m);
    }
    // The next SessionClaimed about `id` that `c` receives.
    sm::SessionClaimed next_claimed(TypedClient& c, const Uuid& id) {
        auto claimed = c.next<sm::SessionClaimed>([&](const sm::SessionClaimed& m) { return m.session_id == id; });
        EXPECT_TRUE(claimed) << "no session_claimed";
        return claimed.value_or(sm::SessionClaimed{});
    }
};

TEST_F(ClaimsE2e, EveryClaimTakeoverAndReleaseIsAnnouncedToAll) {
    std::string a_conn, b_conn, w_conn;
    auto a = client("alice-laptop", a_conn);
    auto b = client("bob-phone", b_conn);
    auto watcher = client(std::nullopt, w_conn);
    const auto id = new_shell(*a, "claimed");

    // The name is the request's own, not the one the connection authenticated with.
    claim_as(*a, id, "Alice's app", false);
    for (auto* c : {a.get(), b.get(), watcher.get()}) {
        auto claimed = next_claimed(*c, id);
        EXPECT_EQ(claimed.claimed_by, "Alice's app");
        EXPECT_EQ(claimed.claim_id, a_conn);
    }
    auto record = a->next<sm::SessionUpdated>();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->session.claimed_by, "Alice's app");

    // Refused without force: nothing is announced. With force, b takes it over.
    claim_as(*b, id, std::nullopt, false);
    auto refused = b->next<sm::SessionUpdated>();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->session.claim_id, a_conn);
    claim_as(*b, id, std::nullopt, true);
    for (auto* c : {a.get(), watcher.get()}) {
        auto claimed = next_claimed(*c, id);
        // Without a name in the request: the one b authenticated with.
        EXPECT_EQ(claimed.claimed_by, "bob-phone");
        EXPECT_EQ(claimed.claim_id, b_conn);
    }

    // A connection that gave no name at all is shown by its connection id.
    claim_as(*watcher, id, std::nullopt, true);
    auto by_id = next_claimed(*a, id);
    EXPECT_EQ(by_id.claimed_by, w_conn);
    EXPECT_EQ(by_id.claim_id, w_conn);

    // The holder goes away: its claim is released, and everyone is told nobody holds it.
    watcher->frames().close();
    auto released = next_claimed(*a, id);
    EXPECT_EQ(released.session_id, id);
    EXPECT_FALSE(released.claimed_by);
    EXPECT_FALSE(released.claim_id);
    a->send(cm::KillSession{id});
}

TEST_F(ClaimsE2e, RequestsAboutAnUnknownSessionAreAnswered) {
    auto c = connect_typed("unknown");
    const Uuid id = *Uuid::try_parse("0b6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6f");
    cm::SetSessionAttention attention;
    attention.session_id = id;
    attention.waiting = true;
    attention.prompt = "x";
    c->send(attention);
    auto refused = c->next<sm::Error>();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message, "session " + id.to_string() + " not found");

    cm::ClaimSession claim;
    claim.session_id = id;
    c->send(claim);
    auto claim_refused = c->next<sm::Error>();
    ASSERT_TRUE(claim_refused);
    EXPECT_EQ(claim_refused->message, "failed to claim session: session not found: " + id.to_string());

    // No notification was raised for the unknown session.
    c->send(cm::GetNotifications{0});
    auto notes = c->next<sm::Notifications>();
    ASSERT_TRUE(notes);
    const auto named = id.to_string();
    for (const auto& n : notes->items) {
        EXPECT_NE(n.session_id, named) << n.title;
        for (const auto* text : {&n.id, &n.kind, &n.title, &n.body})
            EXPECT_EQ(text->find(named), std::string::npos) << *text;
    }
}

}  // namespace
}  // namespace velk::test
