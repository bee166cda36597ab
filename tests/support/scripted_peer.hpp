#pragma once
// One daemon and a scripted peer linked to it: a WebSocket on the peer port that has said hello
// and then does only what the test makes it do.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/cluster_fixture.hpp"
#include "support/ws_test_client.hpp"

namespace velk::test {

class ScriptedPeerE2e : public ::testing::Test {
protected:
    ScriptedPeerE2e();
    explicit ScriptedPeerE2e(TestCluster::Options daemon);
    static TestCluster::Options one_node();
    // Starts the daemon and links the peer.
    void SetUp() override;
    // A new connection of the peer, accepted by its hello; null (with a failure) when refused.
    std::unique_ptr<WsTestClient> hello();
    int connected();
    std::string log();
    bool logged(const std::string& line);
    // A message from the peer, so that it never looks silent; a closed connection is no error.
    void keep_talking();

    TestCluster cluster_;
    // Whether the peer's links beat as a member's do (see beat_as_a_member), or speak only in
    // messages; set before SetUp.
    bool beats_ = true;
    const std::string peer_id_;
    std::unique_ptr<WsTestClient> peer_;
};

}  // namespace velk::test
