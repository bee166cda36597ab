// Requests about a session or a node, sent to a node that is not the one serving them, reach it
// once and in the name of the client that asked: output of a session the client's node has not
// heard of yet, claims that hold across nodes and end with their client, and settings a peer
// asks for.
#include <gtest/gtest.h>

#include <memory>

#include "e2e/shared_cluster.hpp"
#include "support/cluster_fixture.hpp"
#include "support/ws_test_client.hpp"
#include "util/uuid.hpp"
#include "wire/json/reader.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;

// Node 1 (B) runs the sessions and leads (the lowest id); node 0 (A) is where the clients ask.
constexpr int kA = 0;
constexpr int kB = 1;

class ClusterRoutingE2e : public SharedClusterTest<ClusterRoutingE2e> {
protected:
    static void SetUpTestSuite() { start_led_pair(); }

    std::string new_shell(WsTestClient& c, int on) {
        // Its own name: the suite's earlier sessions may still be changing.
        const std::string name = "routed-" + Uuid::new_v4().to_string();
        c.send_text(R"({"type":"new_session","working_dir":)" + toml_quoted(node(on).dir->path().string()) +
                    R"(,"mode":"pty","name":)" + toml_quoted(name) + R"(,"command":"/bin/sh"})");
        auto created = c.created_session(name);
        EXPECT_TRUE(created) << cluster_->logs();
        return created ? json::parse(*created).find("session")->find("id")->as_string() : std::string();
    }
    static void send(WsTestClient& c, const std::string& type, const std::string& id, const std::string& rest = "") {
        c.send_text(R"({"type":")" + type + R"(","session_id":")" + id + "\"" + rest + "}");
    }
    static void claim(WsTestClient& c, const std::string& id, bool force = false) {
        send(c, "claim_session", id,
             std::string(R"(,"client_name":null,"reclaim_connection_ids":[],"force":)") + (force ? "true" : "false"));
    }
    static void type(WsTestClient& c, const std::string& id, const std::string& keys) {
        send(c, "send_pty_input", id, R"(,"data":")" + keys + "\"");
    }
    // Reads output frames of `id` into `seen` until it holds `needle`.
    static bool output_contains(WsTestClient& c, const std::string& id, const std::string& needle, std::string& seen) {
        return wait_until(
            [&] {
                auto f = c.next([](const WsFrame& f) { return f.binary; }, 1s);
                if (auto out = f ? parse_output_frame(*f) : std::nullopt; out && out->session_id == id) seen += out->bytes;
                return seen.find(needle) != std::string::npos;
            },
            30s);
    }
    // The claim a SessionUpdated shows ("" for none).
    static std::string claim_of(const std::string& updated) {
        const auto v = json::parse(updated);
        const auto* claim = v.find("session")->find("claim_id");
        return claim && claim->kind() == json::Kind::String ? claim->as_string() : std::string();
    }
    // The session's record on node i, as its session list shows it.
    std::optional<json::Value> record(int i, const std::string& id) {
        auto c = connect(i, "lister");
        c->send_text(R"({"type":"list_sessions"})");
        auto list = c->next_of_type("session_list", 30s);
        if (!list) return std::nullopt;
        const auto sessions = json::parse(*list);
        for (const auto& s : sessions.find("sessions")->as_array())
            if (s.find("id")->as_string() == id) return s;
        return std::nullopt;
    }

};

TEST_F(ClusterRoutingE2e, ClientsOfANodeFollowASessionOfAnotherAsSoonAsItStarts) {
    auto owner = connect(kB, "owner");
    auto follower = connect(kA, "follower");
    auto subscriber = connect(kA, "subscriber");
    const std::string id = new_shell(*owner, kB);
    ASSERT_FALSE(id.empty());
    // Asked on A at once: the owner may not be in A's view yet, and the leader (B) serves it then.
    send(*follower, "attach", id);
    send(*subscriber, "subscribe_output", id, R"(,"from_seq":null)");
    auto attached = follower->next_of_type("attached", 30s);
    ASSERT_TRUE(attached) << cluster_->logs();
    ASSERT_TRUE(subscriber->next_of_type("attached", 30s)) << cluster_->logs();
    EXPECT_EQ(follower->count_of_type("error"), 0u);

    claim(*owner, id);
    ASSERT_TRUE(owner->next_of_type("session_updated", 30s));
    type(*owner, id, "echo seen-on-a-$((20+22))\\n");
    std::string followed, subscribed;
    EXPECT_TRUE(output_contains(*follower, id, "seen-on-a-42", followed)) << followed;
    EXPECT_TRUE(output_contains(*subscriber, id, "seen-on-a-42", subscribed)) << subscribed;
    send(*owner, "kill_session", id);
}

TEST_F(ClusterRoutingE2e, AClaimTakenThroughANodeHoldsThereAndEndsWithItsClient) {
    auto owner = connect(kB, "owner");
    const std::string id = new_shell(*owner, kB);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(wait_until([&] { return record(kA, id).has_value(); }, 30s));
    auto holder = connect(kA, "holder");
    auto intruder = connect(kA, "intruder");
    send(*holder, "subscribe_output", id, R"(,"from_seq":null)");
    ASSERT_TRUE(holder->next_of_type("attached", 30s));

    // The claim, taken through A, is held on B under the holder's own connection.
    claim(*holder, id);
    auto claimed = holder->next_of_type("session_updated", 30s);
    ASSERT_TRUE(claimed);
    const auto holder_claim = claim_of(*claimed);
    ASSERT_FALSE(holder_claim.empty()) << *claimed;
    ASSERT_TRUE(wait_until(
        [&] {
            auto r = record(kB, id);
            const auto* claim = r ? r->find("claim_id") : nullptr;
            return claim && claim->kind() == json::Kind::String && claim->as_string() == holder_claim;
        },
        30s));

    // Another client of the same node types: B refuses it, the intruder is told, and nothing of it
    // reaches the terminal.
    type(*intruder, id, "echo intruder-$((1+2))\\n");
    auto refused = intruder->next_of_type("error", 30s);
    ASSERT_TRUE(refused) << node(kB).process->stderr_text();
    EXPECT_EQ(json::parse(*refused).find("message")->as_string(), "session is read-only for this connection");
    type(*holder, id, "echo holder-$((2+3))\\n");
    std::string seen;
    ASSERT_TRUE(output_contains(*holder, id, "holder-5", seen)) << seen;
    EXPECT_EQ(seen.find("intruder"), std::string::npos) << seen;

    // The holder leaves: its claim ends on B too, so B's own client takes it without force.
    holder->close();
    ASSERT_TRUE(wait_until(
        [&] {
            auto r = record(kB, id);
            const auto* claim = r ? r->find("claim_id") : nullptr;
            return r && (!claim || claim->kind() == json::Kind::Null);
        },
        30s))
        << node(kB).process->stderr_text();
    claim(*owner, id);
    auto taken = owner->next_of_type("session_updated", 30s);
    ASSERT_TRUE(taken);
    EXPECT_NE(claim_of(*taken), holder_claim) << *taken;
    send(*owner, "kill_session", id);
}

TEST_F(ClusterRoutingE2e, OpenRouterSettingsAreSetAndReadHereAndForAPeer) {
    auto c = connect(kA, "settings");
    c->send_text(R"({"type":"set_open_router_settings","api_key":"sk-or-test-key"})");
    auto set = c->next_of_type("open_router_settings", 30s);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->find("sk-or-test-key"), std::string::npos) << *set;  // the key never leaves the daemon
    const auto reply = json::parse(*set);
    const auto* settings = reply.find("settings");
    EXPECT_TRUE(settings->find("api_key_set")->as_bool());
    EXPECT_EQ(settings->find("api_key_source")->as_string(), "config");
    EXPECT_NE(read_file(node(kA).process->config_path()).find("sk-or-test-key"), std::string::npos);
    c->send_text(R"({"type":"get_open_router_settings"})");
    auto got = c->next_of_type("open_router_settings", 30s);
    ASSERT_TRUE(got);
    EXPECT_EQ(json::parse(*got).find("settings")->find("api_key_source")->as_string(), "config");

    // A peer asks for this node's settings, and clears its key, on behalf of its client.
    auto peer = fake_peer(node(kA).peer_port, kTestClusterToken);
    auto read = json::parse(forward_as_peer(*peer, R"({"type":"get_open_router_settings"})"));
    ASSERT_EQ(read.as_array().size(), 1u);
    EXPECT_EQ(read.as_array()[0].find("type")->as_string(), "open_router_settings");
    EXPECT_TRUE(read.as_array()[0].find("settings")->find("api_key_set")->as_bool());
    auto cleared = json::parse(forward_as_peer(*peer, R"({"type":"set_open_router_settings","api_key":"  "})"));
    ASSERT_EQ(cleared.as_array().size(), 1u);
    const auto* after = cleared.as_array()[0].find("settings");
    ASSERT_TRUE(after);
    const auto* source = after->find("api_key_source");
    EXPECT_FALSE(source && source->kind() == json::Kind::String && source->as_string() == "config");
    EXPECT_EQ(read_file(node(kA).process->config_path()).find("sk-or-test-key"), std::string::npos);
    peer->send_close();
}

}  // namespace
}  // namespace velk::test
