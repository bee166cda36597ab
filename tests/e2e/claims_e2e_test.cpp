// Claims as every client sees them: each claim, forced takeover and release on disconnect is
// announced to all, under the name the claiming request gives; and requests about a session
// nobody knows are answered.
#include <gtest/gtest.h>

#include <string>

#include "e2e/session_e2e_fixture.hpp"

namespace velk::test {
namespace {

class ClaimsE2e : public SessionDaemonTest {
protected:
    // A client that authenticates with `auth_fields`; its connection id in `connection_id`.
    std::unique_ptr<WsTestClient> client(const std::string& auth_fields, std::string& connection_id) {
        auto c = std::make_unique<WsTestClient>(daemon_->port(), Scripted{});
        connection_id = json_string(c->auth(kTestToken, auth_fields), "connection_id").value_or("");
        EXPECT_FALSE(connection_id.empty());
        return c;
    }
    void claim_as(WsTestClient& c, const std::string& id, const std::string& client_name, bool force) {
        c.send_text(R"({"type":"claim_session","session_id":")" + id + R"(","client_name":)" + client_name +
                    R"(,"reclaim_connection_ids":[],"force":)" + (force ? "true" : "false") + "}");
    }
    // The next SessionClaimed about `id` that `c` receives.
    std::string next_claimed(WsTestClient& c, const std::string& id) {
        auto f = c.next([&](const WsFrame& f) {
            return !f.binary && json_field(f.data, "type") == "session_claimed" && json_field(f.data, "session_id") == id;
        });
        EXPECT_TRUE(f) << "no session_claimed";
        return f ? f->data : "";
    }
};

TEST_F(ClaimsE2e, EveryClaimTakeoverAndReleaseIsAnnouncedToAll) {
    std::string a_conn, b_conn, w_conn;
    auto a = client(R"(,"client_name":"alice-laptop")", a_conn);
    auto b = client(R"(,"client_name":"bob-phone")", b_conn);
    auto watcher = client("", w_conn);
    const auto id = new_shell(*a, "claimed");

    // The name is the request's own, not the one the connection authenticated with.
    claim_as(*a, id, R"("Alice's app")", false);
    for (auto* c : {a.get(), b.get(), watcher.get()}) {
        auto claimed = next_claimed(*c, id);
        EXPECT_EQ(json_field(claimed, "claimed_by"), "Alice's app") << claimed;
        EXPECT_EQ(json_field(claimed, "claim_id"), a_conn) << claimed;
    }
    auto record = a->next_of_type("session_updated");
    ASSERT_TRUE(record);
    EXPECT_EQ(json_field(*record, "claimed_by"), "Alice's app") << *record;

    // Refused without force: nothing is announced. With force, b takes it over.
    claim_as(*b, id, "null", false);
    auto refused = b->next_of_type("session_updated");
    ASSERT_TRUE(refused);
    EXPECT_EQ(json_field(*refused, "claim_id"), a_conn) << *refused;
    claim_as(*b, id, "null", true);
    for (auto* c : {a.get(), watcher.get()}) {
        auto claimed = next_claimed(*c, id);
        // Without a name in the request: the one b authenticated with.
        EXPECT_EQ(json_field(claimed, "claimed_by"), "bob-phone") << claimed;
        EXPECT_EQ(json_field(claimed, "claim_id"), b_conn) << claimed;
    }

    // A connection that gave no name at all is shown by its connection id.
    claim_as(*watcher, id, "null", true);
    auto by_id = next_claimed(*a, id);
    EXPECT_EQ(json_field(by_id, "claimed_by"), w_conn) << by_id;
    EXPECT_EQ(json_field(by_id, "claim_id"), w_conn) << by_id;

    // The holder goes away: its claim is released, and everyone is told nobody holds it.
    watcher->close();
    auto released = next_claimed(*a, id);
    EXPECT_EQ(json_member(released, "claimed_by"), "null") << released;
    EXPECT_FALSE(json_member(released, "claim_id")) << released;
    kill(*a, id);
}

TEST_F(ClaimsE2e, RequestsAboutAnUnknownSessionAreAnswered) {
    auto c = connect("unknown");
    const std::string id = "0b6f7c1e-5d2a-4c3b-9e8f-1a2b3c4d5e6f";
    c->send_text(R"({"type":"set_session_attention","session_id":")" + id + R"(","waiting":true,"reason":null,"prompt":"x"})");
    auto attention = c->next_of_type("error");
    ASSERT_TRUE(attention);
    EXPECT_EQ(json_field(*attention, "message"), "session " + id + " not found");

    c->send_text(R"({"type":"claim_session","session_id":")" + id + R"(","client_name":null,"reclaim_connection_ids":[]})");
    auto claim = c->next_of_type("error");
    ASSERT_TRUE(claim);
    EXPECT_EQ(json_field(*claim, "message"), "failed to claim session: session not found: " + id);

    // No notification was raised for the unknown session.
    c->send_text(R"({"type":"get_notifications","since_ms":0})");
    auto notes = c->next_of_type("notifications");
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->find(id), std::string::npos) << *notes;
}

}  // namespace
}  // namespace velk::test
