// Requests about a session or a node, sent to a node that is not the one serving them, reach it
// once and in the name of the client that asked: output of a session the client's node has not
// heard of yet, claims that hold across nodes and end with their client, and settings a peer
// asks for.
#include <gtest/gtest.h>

#include <memory>

#include "e2e/cluster_steps.hpp"
#include "e2e/edit_bursts.hpp"
#include "e2e/shared_cluster.hpp"
#include "support/cluster_fixture.hpp"
#include "support/ws_test_client.hpp"
#include "util/uuid.hpp"
#include "wire/json_text.hpp"

namespace velk::test {
namespace {

namespace cm = wire::client_message;
namespace sm = wire::server_message;
using namespace std::chrono_literals;

// Node 1 (B) runs the sessions and leads (the lowest id); node 0 (A) is where the clients ask.
constexpr int kA = 0;
constexpr int kB = 1;

class ClusterRoutingE2e : public SharedClusterTest<ClusterRoutingE2e> {
protected:
    static void SetUpTestSuite() { start_led_pair(); }

    Uuid shell(TypedClient& c, int on) {
        // Its own name: the suite's earlier sessions may still be changing.
        const Uuid id = new_shell(c, node(on).dir->path(), "routed-" + Uuid::new_v4().to_string());
        EXPECT_FALSE(id.is_nil()) << cluster_->logs();
        return id;
    }
    static void claim_for(TypedClient& c, const Uuid& id) {
        cm::ClaimSession m;
        m.session_id = id;
        c.send(m);
    }
    // The session's record on node i, as its session list shows it.
    std::optional<wire::SessionInfo> record(int i, const Uuid& id) {
        auto c = connect_typed(i, "lister");
        c->send(wire::ClientMessage(wire::ClientMessage::Kind::ListSessions));
        auto list = c->next<sm::SessionList>({}, 30s);
        if (!list) return std::nullopt;
        for (const auto& s : list->sessions)
            if (s.id == id) return s;
        return std::nullopt;
    }
};

TEST_F(ClusterRoutingE2e, ClientsOfANodeFollowASessionOfAnotherAsSoonAsItStarts) {
    auto owner = connect_typed(kB, "owner");
    auto follower = connect_typed(kA, "follower");
    auto subscriber = connect_typed(kA, "subscriber");
    const Uuid id = shell(*owner, kB);
    ASSERT_FALSE(id.is_nil());
    // Asked on A at once: the owner may not be in A's view yet, and the leader (B) serves it then.
    follower->send(cm::Attach{id});
    subscriber->send(cm::SubscribeOutput{id, std::nullopt});
    auto attached = follower->next<sm::Attached>({}, 30s);
    ASSERT_TRUE(attached) << cluster_->logs();
    ASSERT_TRUE(subscriber->next<sm::Attached>({}, 30s)) << cluster_->logs();
    EXPECT_EQ(follower->count(wire::ServerMessage::Kind::Error), 0u);

    ASSERT_TRUE(claim(*owner, id));
    type_into(*owner, id, "echo seen-on-a-$((20+22))\n");
    std::string followed, subscribed;
    EXPECT_TRUE(output_contains(*follower, id, "seen-on-a-42", followed)) << followed;
    EXPECT_TRUE(output_contains(*subscriber, id, "seen-on-a-42", subscribed)) << subscribed;
    kill_session(*owner, id);
}

TEST_F(ClusterRoutingE2e, AClaimTakenThroughANodeHoldsThereAndEndsWithItsClient) {
    auto owner = connect_typed(kB, "owner");
    const Uuid id = shell(*owner, kB);
    ASSERT_FALSE(id.is_nil());
    ASSERT_TRUE(wait_until([&] { return record(kA, id).has_value(); }, 30s));
    auto holder = connect_typed(kA, "holder");
    auto intruder = connect_typed(kA, "intruder");
    ASSERT_TRUE(subscribe(*holder, id));

    // The claim, taken through A, is held on B under the holder's own connection.
    claim_for(*holder, id);
    auto claimed = holder->next<sm::SessionUpdated>({}, 30s);
    ASSERT_TRUE(claimed);
    const auto holder_claim = claimed->session.claim_id.value_or("");
    ASSERT_FALSE(holder_claim.empty()) << wire::serialize_server_message(*claimed);
    ASSERT_TRUE(wait_until(
        [&] {
            auto r = record(kB, id);
            return r && r->claim_id == holder_claim;
        },
        30s));

    // Another client of the same node types: B refuses it, the intruder is told, and nothing of it
    // reaches the terminal.
    type_into(*intruder, id, "echo intruder-$((1+2))\n");
    auto refused = intruder->next<sm::Error>({}, 30s);
    ASSERT_TRUE(refused) << node(kB).process->stderr_text();
    EXPECT_EQ(refused->message, "session is read-only for this connection");
    type_into(*holder, id, "echo holder-$((2+3))\n");
    std::string seen;
    ASSERT_TRUE(output_contains(*holder, id, "holder-5", seen)) << seen;
    EXPECT_EQ(seen.find("intruder"), std::string::npos) << seen;

    // The holder leaves: its claim ends on B too, so B's own client takes it without force.
    holder->frames().close();
    ASSERT_TRUE(wait_until(
        [&] {
            auto r = record(kB, id);
            return r && !r->claim_id;
        },
        30s))
        << node(kB).process->stderr_text();
    claim_for(*owner, id);
    auto taken = owner->next<sm::SessionUpdated>({}, 30s);
    ASSERT_TRUE(taken);
    EXPECT_NE(taken->session.claim_id, holder_claim) << wire::serialize_server_message(*taken);
    kill_session(*owner, id);
}

// Edits of a session of B sent in bursts, each answered, through A and through B itself, with a
// claim taken through A racing each: both nodes list what the last edits left, and the claim,
// however the copies of the record travelled between them.
TEST_F(ClusterRoutingE2e, BothNodesListWhatTheLastEditsOfABurstLeft) {
    auto owner = connect_typed(kB, "owner");
    const Uuid id = shell(*owner, kB);
    ASSERT_FALSE(id.is_nil());
    ASSERT_TRUE(wait_until([&] { return record(kA, id).has_value(); }, 30s));
    auto through_a = connect_typed(kA, "editor on A");
    auto through_b = connect_typed(kB, "editor on B");
    std::unique_ptr<TypedClient> claimers[] = {connect_typed(kA, "claimer 1"), connect_typed(kA, "claimer 2")};
    for (int burst = 0; burst < 8; ++burst) {
        SCOPED_TRACE("burst " + std::to_string(burst));
        auto& claimer = *claimers[burst % 2];
        cm::ClaimSession claim;
        claim.session_id = id;
        claim.force = true;
        claimer.send(claim);
        // On A a rename's only session_updated is its answer (A's clients are sent the session
        // anew); on B its answer comes beside the record B's clients are sent.
        const bool on_owner = burst % 3 == 2;
        auto last = edit_burst(on_owner ? *through_b : *through_a, id, "c" + std::to_string(burst), 4 + burst % 5,
                               on_owner ? 2 : 1);
        ASSERT_TRUE(last);
        auto claimed = claimer.next<sm::SessionUpdated>({}, 30s);
        ASSERT_TRUE(claimed);
        const auto holder = claimed->session.claim_id;
        ASSERT_TRUE(holder);
        for (int node : {kA, kB}) {
            std::optional<wire::SessionInfo> seen;
            EXPECT_TRUE(wait_until(
                [&] {
                    seen = record(node, id);
                    return seen && seen->name == last->name && seen->tags == last->tags && seen->claim_id == holder;
                },
                15s))
                << "node " << node << " lists " << (seen ? wire::to_json_text(*seen) : "nothing") << ", not "
                << last->name << " tagged " << wire::to_json_text(last->tags) << " claimed by " << *holder;
        }
    }
    kill_session(*owner, id);
}

TEST_F(ClusterRoutingE2e, OpenRouterSettingsAreSetAndReadHereAndForAPeer) {
    auto c = connect_typed(kA, "settings");
    c->send(cm::SetOpenRouterSettings{"sk-or-test-key"});
    auto set = c->next<sm::OpenRouterSettings>({}, 30s);
    ASSERT_TRUE(set);
    // The key never leaves the daemon: in no field of the reply (re-encoded, the frame itself).
    const auto text = wire::serialize_server_message(*set);
    EXPECT_EQ(text.find("sk-or-test-key"), std::string::npos) << text;
    EXPECT_TRUE(set->settings.api_key_set);
    EXPECT_EQ(set->settings.api_key_source, wire::ApiKeySource::Config);
    EXPECT_NE(read_file(node(kA).process->config_path()).find("sk-or-test-key"), std::string::npos);
    c->send(wire::ClientMessage(wire::ClientMessage::Kind::GetOpenRouterSettings));
    auto got = c->next<sm::OpenRouterSettings>({}, 30s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->settings.api_key_source, wire::ApiKeySource::Config);

    // A peer asks for this node's settings, and clears its key, on behalf of its client.
    auto peer = fake_peer(node(kA).peer_port, kTestClusterToken);
    const auto read = forwarded_replies(*peer, wire::ClientMessage(wire::ClientMessage::Kind::GetOpenRouterSettings));
    ASSERT_EQ(read.size(), 1u);
    const auto* read_settings = read[0].get_if<sm::OpenRouterSettings>();
    ASSERT_TRUE(read_settings) << wire::serialize_server_message(read[0]);
    EXPECT_TRUE(read_settings->settings.api_key_set);
    const auto cleared = forwarded_replies(*peer, cm::SetOpenRouterSettings{"  "});
    ASSERT_EQ(cleared.size(), 1u);
    const auto* after = cleared[0].get_if<sm::OpenRouterSettings>();
    ASSERT_TRUE(after) << wire::serialize_server_message(cleared[0]);
    EXPECT_NE(after->settings.api_key_source, std::optional(wire::ApiKeySource::Config));
    EXPECT_EQ(read_file(node(kA).process->config_path()).find("sk-or-test-key"), std::string::npos);
    peer->send_close();
}

}  // namespace
}  // namespace velk::test
