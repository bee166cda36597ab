// The wedge detector: a connected peer silent past its allowance (more for one that beats in a
// large cluster) is watched a few seconds more and then cut, unless this host stalled meanwhile;
// a peer never heard from, or heard again, or gone, is not judged. The link judge: a link that
// heard nothing past its liveness limit, counted from when this process last ran unstalled, is
// dead, and its peer silent unless another of its connections was heard; each link beats when due.
// A peer this node holds back is not judged by its silence meanwhile.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <vector>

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

// A peer whose link this node holds back (no room for what it sends, or what came still at work
// here) sends nothing meanwhile because this node does not read it: it is not judged while held,
// however long, and its silence counts only from when the node waits on it again.
TEST_F(WedgeDetectorTest, APeerThisNodeHoldsBackIsNotJudgedAndItsSilenceCountsFromTheResume) {
    wedge.heard(peer, t0);
    EXPECT_TRUE(at(5s, {{peer}}).empty());
    for (auto s = 20s; s <= 200s; s += 5s) EXPECT_TRUE(at(s, {{peer, false, std::nullopt}}).empty()) << s.count();
    // Read again from 200 s on: silent from then, not from its last message.
    const Peers reading{{peer, false, t0 + 200s}};
    EXPECT_TRUE(at(205s, reading).empty());
    EXPECT_TRUE(at(220s, reading).empty()) << "noticed, not judged yet";
    const auto verdicts = at(225s, reading);
    ASSERT_EQ(verdicts.size(), 1u);
    EXPECT_FALSE(verdicts[0].held);
    EXPECT_EQ(verdicts[0].silence, 25s);
    // A hold-back while it is watched ends the watch.
    wedge.heard(peer, t0 + 300s);
    EXPECT_TRUE(at(320s, {{peer}}).empty());
    EXPECT_TRUE(at(323s, {{peer, false, std::nullopt}}).empty());
    EXPECT_TRUE(at(325s, {{peer}}).empty()) << "watched afresh";
    EXPECT_EQ(at(330s, {{peer}}).size(), 1u);
}

struct LinkJudgeTest : ::testing::Test {
    boost::asio::io_context io;
    WedgeDetector wedge;
    const Uuid self = id_of(1), peer = id_of(2), other = id_of(3);
    const Clock::time_point t0 = Clock::now();
    std::vector<std::shared_ptr<NodeLink>> links;
    std::shared_ptr<NodeLink> link(const Uuid& of, std::optional<std::chrono::milliseconds> silent, bool beats = true) {
        auto l = parts_test::make_link(io, of, links.size() + 1);
        parts_test::socket_of(*l).silent = silent;
        parts_test::socket_of(*l).beating = beats;
        links.push_back(l);
        return l;
    }
    std::vector<std::shared_ptr<NodeLink>> judged(std::chrono::milliseconds at, std::chrono::milliseconds stall = 0ms) {
        std::vector<std::shared_ptr<NodeLink>> out;
        for (const auto& d : wedge.judge_links(links, 2, self, t0 + at, 0, stall)) out.push_back(d.link);
        return out;
    }
};

TEST_F(LinkJudgeTest, ALinkSilentPastItsLimitIsDeadAndItsPeerSilentUnlessHeardOnAnother) {
    wedge.links_watched_from(t0, 0ms);
    const auto limit = link_dead_after(kHeartbeat);
    const auto dead = link(peer, limit + 1s);
    const auto heard = link(peer, 100ms);
    const auto quiet = link(other, limit - 1s);
    const auto retired = link(other, limit + 10s);
    retired->retired = true;
    const auto unheard = link(other, std::nullopt);
    // Within a second of each other, so the passes are on time.
    for (auto at = 1000ms; at < limit; at += 1000ms) ASSERT_TRUE(judged(at).empty()) << at.count();
    const auto out = judged(limit);
    ASSERT_EQ(out, (std::vector<std::shared_ptr<NodeLink>>{dead}));
    EXPECT_TRUE(dead->dead);
    EXPECT_FALSE(dead->silent) << "its peer was heard on another connection";
    EXPECT_FALSE(heard->dead || quiet->dead || retired->dead || unheard->dead);

    // Heard on none of its other connections: the peer is silent.
    parts_test::socket_of(*heard).silent = limit + 1s;
    EXPECT_EQ(judged(limit + 1s), (std::vector<std::shared_ptr<NodeLink>>{dead, heard}));
    EXPECT_TRUE(heard->silent);
}

TEST_F(LinkJudgeTest, ALatePassOrAStallOfThisHostCountsSilenceOnlyFromThen) {
    const auto limit = link_dead_after(kHeartbeat);
    const auto l = link(peer, 1h);
    wedge.links_watched_from(t0, 0ms);
    // Two seconds late: this process was suspended, the peer's word is still unread.
    EXPECT_TRUE(judged(3s).empty());
    std::chrono::milliseconds at = 3s;
    for (; at < 3s + limit; at += 1s) ASSERT_TRUE(judged(at).empty()) << at.count();
    // Half a beat of stall meanwhile: from then again.
    EXPECT_TRUE(judged(at, 500ms).empty());
    const auto restarted = at;
    for (at += 1s; at < restarted + limit; at += 1s) ASSERT_TRUE(judged(at, 500ms).empty()) << at.count();
    EXPECT_EQ(judged(at, 500ms).size(), 1u);
    EXPECT_TRUE(l->dead);
}

TEST_F(LinkJudgeTest, EachLinkBeatsOnceItsToldPeriodHasPassedAndASpareNever) {
    wedge.links_watched_from(t0, 0ms);
    const auto l = link(peer, 0ms);
    const auto spare = link(other, 0ms);
    spare->spare = true;
    judged(0ms);
    EXPECT_EQ(l->beat_at, t0);
    EXPECT_EQ(l->beat_told, kHeartbeat) << "a far end that tells no period is beaten every second";
    EXPECT_EQ(spare->beat_at, Clock::time_point{});
    judged(500ms);
    EXPECT_EQ(l->beat_at, t0) << "not due yet";
    // A pass a little early counts.
    judged(800ms);
    EXPECT_EQ(l->beat_at, t0 + 800ms);
}

}  // namespace
}  // namespace velk::cluster
