// The wedge detector: a connected peer silent past its allowance (more for one that beats in a
// large cluster) is watched a few seconds more and then cut, unless this host stalled meanwhile;
// a peer never heard from, or heard again, or gone, is not judged.
#include <gtest/gtest.h>

#include <chrono>

#include "cluster/node_parts.hpp"
#include "daemon/cluster/parts/wedge_detector.hpp"
#include "daemon/cluster/transport/peer_beat.hpp"

namespace velk::cluster {
namespace {

using namespace std::chrono_literals;
using parts_test::id_of;
using Clock = std::chrono::steady_clock;
using Peers = std::vector<WedgeDetector::Peer>;

struct WedgeDetectorTest : ::testing::Test {
    WedgeDetector wedge;
    const Uuid peer = id_of(2), other = id_of(3);
    const Clock::time_point t0 = Clock::now();
    std::vector<WedgeDetector::Verdict> at(std::chrono::seconds s, const Peers& peers,
                                           std::chrono::milliseconds stall = 0ms) {
        return wedge.pass(peers, t0 + s, stall);
    }
};

TEST_F(WedgeDetectorTest, ASilentPeerIsCutOnceWatchedPastItsAllowance) {
    const Peers peers{{peer}, {other}};
    wedge.heard(peer, t0);
    EXPECT_TRUE(at(19s, peers).empty()) << "within the allowance";
    EXPECT_TRUE(at(20s, peers).empty()) << "noticed, not judged yet";
    EXPECT_TRUE(at(24s, peers).empty()) << "watched for less than the judging time";
    const auto verdicts = at(25s, peers);
    ASSERT_EQ(verdicts.size(), 1u);
    EXPECT_EQ(verdicts[0].peer, peer);
    EXPECT_FALSE(verdicts[0].held);
    EXPECT_EQ(verdicts[0].silence, 25s);
    EXPECT_EQ(verdicts[0].allowed, WedgeDetector::kSilence);
    EXPECT_FALSE(verdicts[0].beats);
    // Cut, it is noticed afresh should it stay connected and silent.
    EXPECT_TRUE(at(30s, peers).empty());
    EXPECT_EQ(at(35s, peers).size(), 1u);
}

TEST_F(WedgeDetectorTest, AMessageOrTheDepartureEndsTheWatchAndAPeerNeverHeardIsNotJudged) {
    wedge.heard(peer, t0);
    EXPECT_TRUE(at(20s, {{peer}, {other}}).empty());
    wedge.heard(peer, t0 + 22s);
    EXPECT_TRUE(at(25s, {{peer}}).empty());
    EXPECT_TRUE(at(43s, {{peer}}).empty()) << "noticed again from the last message";
    EXPECT_TRUE(at(47s, {{peer}}).empty());
    // Gone from the connected peers between passes: the watch starts again.
    EXPECT_TRUE(at(48s, {}).empty());
    EXPECT_TRUE(at(49s, {{peer}}).empty());
    EXPECT_EQ(at(54s, {{peer}}).size(), 1u);
    // Forgotten on its departure, it is not judged before its next message.
    wedge.forget(peer);
    EXPECT_FALSE(wedge.last_heard(peer));
    EXPECT_TRUE(at(100s, {{peer}}).empty());
    EXPECT_TRUE(at(200s, {{peer}}).empty());
}

TEST_F(WedgeDetectorTest, APeerThatBeatsIsAllowedTwiceItsMetricsPeriod) {
    // In a cluster large enough that the metrics come less often than every 10 s.
    Peers peers;
    for (int i = 2; i < 60; ++i) peers.push_back({id_of(i), true});
    const auto allowed = 2 * metrics_period_to_beating(peers.size());
    ASSERT_GT(allowed, WedgeDetector::kSilence);
    wedge.heard(id_of(2), t0);
    EXPECT_TRUE(at(std::chrono::duration_cast<std::chrono::seconds>(allowed) - 1s, peers).empty());
    EXPECT_TRUE(at(std::chrono::duration_cast<std::chrono::seconds>(allowed), peers).empty());
    const auto verdicts = at(std::chrono::duration_cast<std::chrono::seconds>(allowed) + 5s, peers);
    ASSERT_EQ(verdicts.size(), 1u);
    EXPECT_TRUE(verdicts[0].beats);
    EXPECT_EQ(verdicts[0].allowed, allowed);
    // One that does not beat gets the plain allowance in the same cluster.
    peers[0].beats = false;
    wedge.heard(id_of(2), t0 + 1000s);
    EXPECT_TRUE(at(1020s, peers).empty());
    ASSERT_EQ(at(1025s, peers).size(), 1u);
}

TEST_F(WedgeDetectorTest, AHostThatStalledMeanwhileHoldsTheCutAndWatchesAfresh) {
    const Peers peers{{peer}};
    wedge.heard(peer, t0);
    EXPECT_TRUE(at(20s, peers, 1000ms).empty());
    // 3 s of its 5 s watch this host stood still: the peer's messages may lie unread here.
    auto verdicts = at(25s, peers, 4000ms);
    ASSERT_EQ(verdicts.size(), 1u);
    EXPECT_TRUE(verdicts[0].held);
    EXPECT_EQ(verdicts[0].host_stall, 3s);
    EXPECT_EQ(verdicts[0].silence, 25s);
    // Watched afresh from the hold: a stall under half the watch no longer holds it.
    EXPECT_TRUE(at(29s, peers, 4000ms).empty());
    verdicts = at(30s, peers, 6000ms);
    ASSERT_EQ(verdicts.size(), 1u);
    EXPECT_FALSE(verdicts[0].held);
}

TEST_F(WedgeDetectorTest, AClockOrStallReadingThatWentBackIsNoSilence) {
    wedge.heard(peer, t0 + 100s, std::chrono::system_clock::time_point{} + 7s);
    EXPECT_TRUE(at(30s, {{peer}}).empty());
    EXPECT_TRUE(at(200s, {{peer}}, 5000ms).empty());
    // The stall reading went down: no growth, so no hold.
    const auto verdicts = at(205s, {{peer}}, 0ms);
    ASSERT_EQ(verdicts.size(), 1u);
    EXPECT_FALSE(verdicts[0].held);
    EXPECT_EQ(wedge.last_heard(peer), SystemTime{} + 7s);
}

}  // namespace
}  // namespace velk::cluster
