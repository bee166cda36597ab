// A member whose wall clock is stepped an hour forward does not take its quiet peers for stuck:
// a peer that beats but says nothing is cut only after 20 s of it, counted by the time that has
// passed and not by the wall clock.
#include <gtest/gtest.h>

#include <thread>

#include "support/cluster_fixture.hpp"
#include "support/peer_frames.hpp"
#include "support/test_support.hpp"
#include "support/ws_test_client.hpp"
#include "wire/peer_message.hpp"

namespace velk::test {
namespace {

using namespace std::chrono_literals;

TEST(PeerWedgeClockE2e, AClockSteppedForwardDoesNotMakeAQuietPeerLookStuck) {
    TestCluster::Options o;
    o.nodes = 1;
    TestCluster cluster(o);
    const auto clock = cluster.node(0).dir->path() / "clock";
    set_clock_offset(clock, 0s);
    cluster.start(0, {{"LD_PRELOAD", VELK_CLOCK_SHIM}, {"VELK_TEST_CLOCK_FILE", clock.string()}});
    ASSERT_TRUE(cluster.wait_healthy(0));
    auto peer = fake_peer(cluster.node(0).peer_port, cluster.options().cluster_token);
    send_peer(*peer, wire::peer_message::PeerCliVersionAnnounce{"9.9.9"});
    set_clock_offset(clock, 3600s);
    // Twelve of the peer's heartbeats and no message: well within what a stuck peer is given.
    try {
        for (int beat = 0; beat < 12; ++beat) {
            peer->send_ping();
            std::this_thread::sleep_for(1s);
        }
    } catch (const std::exception& e) {
        FAIL() << "the link was cut while the peer beat (" << e.what() << ")\n" << cluster.logs();
    }
    // The link still answers.
    EXPECT_FALSE(forwarded_replies(*peer, wire::ClientMessage(wire::ClientMessage::Kind::ListSessions)).empty())
        << cluster.logs();
    EXPECT_EQ(cluster.process(0).stderr_text().find("wedge threshold"), std::string::npos) << cluster.logs();
}

}  // namespace
}  // namespace velk::test
