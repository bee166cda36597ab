/*
 * Brings up a daemon and links a hand-driven peer to its peer port before each test body. SetUp
 * needs its order: the daemon must be healthy before the hello, and the test starts only once the
 * daemon counts one connected peer. Messages are written as raw JSON, not through the codec. A
 * test may call hello() again for a further connection under the same peer id.
 */
#include "support/scripted_peer.hpp"

#include "util/uuid.hpp"

namespace velk::test {

using namespace std::chrono_literals;

TestCluster::Options ScriptedPeerE2e::one_node() {
    TestCluster::Options o;
    o.nodes = 1;
    return o;
}

ScriptedPeerE2e::ScriptedPeerE2e() : ScriptedPeerE2e(one_node()) {}

ScriptedPeerE2e::ScriptedPeerE2e(TestCluster::Options daemon)
    : cluster_(std::move(daemon)), peer_id_(id_above_every_node().to_string()) {}

void ScriptedPeerE2e::SetUp() {
    cluster_.start(0);
    ASSERT_TRUE(cluster_.wait_healthy(0));
    peer_ = hello();
    ASSERT_TRUE(peer_);
    // The ack alone does not show that the daemon already counts the link.
    ASSERT_TRUE(wait_until([&] { return connected() == 1; }, 30s));
}

std::unique_ptr<WsTestClient> ScriptedPeerE2e::hello() {
    auto peer = std::make_unique<WsTestClient>(cluster_.node(0).peer_port, Scripted{"/peer"});
    peer->send_text(R"({"type":"peer_hello","node_id":")" + peer_id_ + R"(","cluster_token":")" +
                    cluster_.options().cluster_token + "\"}");
    auto ack = peer->read_type("peer_hello_ack", 10s);
    EXPECT_TRUE(ack);
    if (!ack || json_member(*ack, "success") != "true") {
        ADD_FAILURE() << "hello refused: " << ack.value_or("no answer");
        return nullptr;
    }
    // `beats_` is read at each hello, after the ack, so a refused connection never starts beating.
    if (beats_) beat_as_a_member(*peer);
    return peer;
}

int ScriptedPeerE2e::connected() { return peers_connected(cluster_.process(0), cluster_.options().token); }

std::string ScriptedPeerE2e::log() { return cluster_.process(0).stderr_text(); }

bool ScriptedPeerE2e::logged(const std::string& line) { return log().find(line) != std::string::npos; }

// Needs `peer_` to be set; only the send's exceptions are swallowed.
void ScriptedPeerE2e::keep_talking() {
    try {
        peer_->send_text(R"({"type":"peer_cli_version_announce","version":"9.9.9"})");
    } catch (const std::exception&) {
    }
}

}  // namespace velk::test
