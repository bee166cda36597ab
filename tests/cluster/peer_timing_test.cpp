// The reconnect loop's waits, the per-peer runs of time-outs, on clocks the test sets, and the
// periods links beat at.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/cluster/parts/reconnect_backoff.hpp"
#include "daemon/cluster/parts/timeout_streaks.hpp"
#include "daemon/cluster/transport/peer_beat.hpp"
#include "util/uuid.hpp"

namespace velk::cluster {
namespace {

using namespace std::chrono_literals;
using Kind = TimeoutStreaks::Outcome::Kind;

std::vector<long> failed_waits(ReconnectBackoff& b, int n) {
    std::vector<long> out;
    for (int i = 0; i < n; ++i) out.push_back(b.failed().count());
    return out;
}

TEST(PeerReconnectBackoff, DoublesToTheCapAndPastItOnceThePeerIsPresumedOffline) {
    ReconnectBackoff direct(false);
    EXPECT_EQ(failed_waits(direct, 10), (std::vector<long>{10, 20, 40, 80, 160, 320, 640, 1280, 1800, 1800}));
    ReconnectBackoff tunnel(true);
    EXPECT_EQ(failed_waits(tunnel, 7), (std::vector<long>{10, 20, 40, 80, 160, 300, 300}));
    // A connect starts again; a tunnel link that ends is dialled again 10 s later, and the
    // schedule doubles from there.
    tunnel.connected();
    EXPECT_EQ(tunnel.failures(), 0u);
    EXPECT_EQ(tunnel.disconnected().count(), 10);
    EXPECT_EQ(failed_waits(tunnel, 3), (std::vector<long>{20, 40, 80}));
}

// Seconds from a lost link to each dial of its peer, each dial failing.
std::vector<long> dials_after_loss(ReconnectBackoff& b, int n, std::vector<long>* limits = nullptr) {
    std::vector<long> dials;
    long now = b.disconnected().count();
    for (int i = 0; i < n; ++i) {
        now += b.before_dial().count();
        dials.push_back(now);
        if (limits) limits->push_back(b.dial_limit().count());
        now += b.failed().count();
    }
    return dials;
}

TEST(PeerReconnectBackoff, ALostDirectLinkIsDialledOnceASecondLaterThenBacksOffToAMinute) {
    for (bool reconnect_mode : {false, true}) {
        SCOPED_TRACE(reconnect_mode ? "reconnect mode" : "dial at once");
        ReconnectBackoff b(false, reconnect_mode);
        b.connected();
        EXPECT_EQ(b.dial_limit().count(), 20);
        std::vector<long> limits;
        EXPECT_EQ(dials_after_loss(b, 7, &limits), (std::vector<long>{1, 11, 31, 71, 131, 191, 251}));
        EXPECT_EQ(limits, (std::vector<long>{3, 20, 20, 20, 20, 20, 20}));
        // A connect and the next loss start it again, whatever came before.
        b.connected();
        EXPECT_EQ(dials_after_loss(b, 3), (std::vector<long>{1, 11, 31}));
        // A connect right after the loss ends the quick dial.
        ReconnectBackoff again(false, reconnect_mode);
        again.disconnected();
        again.connected();
        EXPECT_EQ(again.dial_limit().count(), 20);
    }
}

// While nothing on the path answers (a cut network), a lost peer is dialled every second for a
// while, so that a healed cut links at once; the first dial that reaches the peer's host and
// fails there (refused, or taken and left unanswered) ends that, and the back-off goes on.
TEST(PeerReconnectBackoff, APathThatAnswersNothingIsDialledEverySecondForAWhile) {
    for (bool reconnect_mode : {false, true}) {
        SCOPED_TRACE(reconnect_mode ? "reconnect mode" : "dial at once");
        ReconnectBackoff cut(false, reconnect_mode);
        cut.connected();
        long now = cut.disconnected().count();
        std::vector<long> gaps;
        long last = 0;
        for (int i = 0; i < 63; ++i) {
            now += cut.before_dial().count();
            if (i > 0) gaps.push_back(now - last);
            last = now;
            EXPECT_EQ(cut.dial_limit().count(), i <= 60 ? 3 : 20) << i;
            now += cut.failed(true).count();
        }
        EXPECT_EQ(std::vector<long>(gaps.begin(), gaps.begin() + 60), std::vector<long>(60, 1));
        EXPECT_EQ(std::vector<long>(gaps.begin() + 60, gaps.end()), (std::vector<long>{10, 20}));
        // The host answers in between: the back-off starts there.
        ReconnectBackoff healed(false, reconnect_mode);
        healed.connected();
        now = healed.disconnected().count();
        std::vector<long> dials;
        for (bool unreached : {true, true, false, true, true}) {
            now += healed.before_dial().count();
            dials.push_back(now);
            now += healed.failed(unreached).count();
        }
        EXPECT_EQ(dials, (std::vector<long>{1, 2, 3, 13, 33}));
    }
}

// Over a table of outages: which failed dials are written as warnings. A peer that was linked
// and is away is one warning, whatever the dials find and however often they are tried, and a
// refusal the dial explains is one more, once for each reason; a peer never reached is told at
// its first failure.
TEST(PeerReconnectBackoff, AnOutageIsAWarningForEachReasonNotOneADial) {
    const std::string cert = "refusing peer: its TLS certificate is not the one it was adopted with";
    const std::string cut = "peer speaks TLS but its handshake was cut - not dialling it plain";
    struct Case {
        const char* name;
        bool reconnect_mode;
        bool lost;                         // a link stood first
        std::vector<std::string> reasons;  // per failed dial: the refusal it explained, or ""
        std::vector<int> warnings;         // per failed dial: 0 none, 1 the reason, 2 the failure
    };
    const std::vector<Case> cases = {
        {"lost, no answer", false, true, {"", "", "", "", "", ""}, {2, 0, 0, 0, 0, 0}},
        {"lost, refused", false, true, {cert, cert, cert, cert}, {1, 0, 0, 0}},
        {"lost, then refused", false, true, {"", "", cert, cert, "", cert}, {2, 0, 1, 0, 0, 0}},
        {"lost, refused two ways", true, true, {cert, cut, cut, cert}, {1, 1, 0, 1}},
        {"lost in reconnect mode", true, true, {"", "", "", ""}, {2, 0, 0, 0}},
        {"refused in reconnect mode", true, false, {cert, cert, cert, cert}, {1, 0, 0, 0}},
        {"unreached in reconnect mode", true, false, {"", "", "", ""}, {0, 0, 0, 0}},
        {"unreached at start", false, false, {"", "", "", "", "", ""}, {2, 0, 0, 0, 0, 0}},
        {"refused at start", false, false, {cert, cert, cert, cert, cert}, {3, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        ReconnectBackoff b(false, c.reconnect_mode);
        for (int outage = 0; outage < 2; ++outage) {
            if (c.lost) {
                b.connected();
                b.disconnected();
            }
            std::vector<int> warnings;
            for (std::size_t i = 0; i < c.reasons.size(); ++i) {
                b.failed();
                const auto told = b.tell_failure(c.reasons[i]);
                warnings.push_back((told.warn_reason && !c.reasons[i].empty() ? 1 : 0) + (told.warn_failure ? 2 : 0));
                EXPECT_EQ(told.presumed_offline, !c.lost && !c.reconnect_mode && i == 3) << c.name << " " << i;
            }
            EXPECT_EQ(warnings, c.warnings) << c.name << ", outage " << outage;
            if (!c.lost) break;
        }
    }
}

TEST(PeerReconnectBackoff, TokenRejectionsAreNotFailuresAndStayUnderTheShortCap) {
    ReconnectBackoff b(false);
    std::vector<long> waits;
    for (int i = 0; i < 8; ++i) waits.push_back(b.rejected().count());
    EXPECT_EQ(waits, (std::vector<long>{10, 20, 40, 80, 160, 300, 300, 300}));
    EXPECT_EQ(b.failures(), 0u);
}

// Seconds from the loop's start to each dial of an address that never answers.
std::vector<long> dial_times(ReconnectBackoff& b, int n) {
    std::vector<long> out;
    long now = 0;
    for (int i = 0; i < n; ++i) {
        now += b.before_dial().count();
        out.push_back(now);
        now += b.failed().count();
    }
    return out;
}

TEST(PeerReconnectBackoff, ReconnectModeWaitsBeforeEveryDialIncludingTheFirst) {
    ReconnectBackoff at_once(false), reconnect(false, true), tunnel(true, true);
    EXPECT_EQ(dial_times(at_once, 6), (std::vector<long>{0, 10, 30, 70, 150, 310}));
    EXPECT_EQ(dial_times(reconnect, 6), (std::vector<long>{10, 30, 70, 150, 310, 630}));
    EXPECT_EQ(dial_times(tunnel, 8), (std::vector<long>{10, 30, 70, 150, 310, 610, 910, 1210}));
    EXPECT_EQ(reconnect.failures(), 6u);
    // A member another node told of is dialled at once, then as in reconnect mode.
    ReconnectBackoff told(false, true, true);
    EXPECT_EQ(dial_times(told, 4), (std::vector<long>{0, 20, 60, 140}));
    // After a disconnect a direct address is dialled a second later; a tunnel address 20 s later
    // in reconnect mode.
    at_once.connected();
    reconnect.connected();
    tunnel.connected();
    EXPECT_EQ(at_once.disconnected().count() + at_once.before_dial().count(), 1);
    EXPECT_EQ(reconnect.disconnected().count() + reconnect.before_dial().count(), 1);
    EXPECT_EQ(tunnel.disconnected().count() + tunnel.before_dial().count(), 20);
    // A token rejection waits likewise, before the dial.
    ReconnectBackoff rejected(false, true);
    EXPECT_EQ(rejected.rejected().count(), 0);
    EXPECT_EQ(rejected.before_dial().count(), 20);
}

TEST(PeerReconnectLoop, IdlesOnlyWhileThePeerIsLinkedInAWayThatServesItsAddress) {
    struct Case {
        const char* addr;
        std::optional<std::string> link_addr;  // the peer's registered link, by node id
        bool idle;
    };
    const std::vector<Case> cases = {
        {"10.0.0.2:9179", std::nullopt, false},   {"10.0.0.2:9179", "10.0.0.2:9179", true},
        {"10.0.0.2:9179", "10.0.0.9:9179", true},  // the peer dialled us, or another address reached it
        {"10.0.0.2:9179", "tunnel:abc", true},    {"tunnel:abc", std::nullopt, false},
        {"tunnel:abc", "10.0.0.2:9179", false},  // the tunnel link is to replace the direct one
        {"tunnel:abc", "tunnel:abc", true},       {"tunnel:abc", "tunnel:", true},
        {"tunnel:abc", "TUNNEL:abc", false},      {"tunnel", "10.0.0.2:9179", true},
    };
    for (const auto& c : cases) EXPECT_EQ(linked_elsewhere(c.addr, c.link_addr), c.idle) << c.addr;
    EXPECT_EQ(kLinkedElsewhereRecheck, 10s);
}

TEST(PeerReconnectLoop, AHelloNamingATunnelEndpointIsDialledThereUnlessItIsOursOrTheLinkAtHand) {
    using O = std::optional<std::string>;
    EXPECT_EQ(tunnel_address_to_dial(O("x"), std::nullopt, "10.0.0.2:9179"), O("tunnel:x"));
    EXPECT_EQ(tunnel_address_to_dial(O("x"), O("own"), "10.0.0.2:9179"), O("tunnel:x"));
    EXPECT_EQ(tunnel_address_to_dial(std::nullopt, O("own"), "10.0.0.2:9179"), std::nullopt);
    EXPECT_EQ(tunnel_address_to_dial(O("own"), O("own"), "10.0.0.2:9179"), std::nullopt);
    EXPECT_EQ(tunnel_address_to_dial(O("x"), O("own"), "tunnel:x"), std::nullopt);
}

struct StreakCase {
    const char* name;
    std::uint32_t threshold;
    std::vector<std::chrono::milliseconds> stalls;  // the reading at each time-out
    std::vector<Kind> outcomes;
};

TEST(PeerTimeoutStreaks, DecideAtTheThresholdUnlessTheHostStalled) {
    const auto D = Kind::disconnect, H = Kind::held, B = Kind::below_threshold;
    const std::vector<StreakCase> cases = {
        {"two forward time-outs", 2, {0ms, 0ms}, {B, D}},
        {"host stalled exactly 5 s", 2, {1000ms, 6000ms, 6000ms, 6000ms}, {B, H, B, D}},
        {"host stalled 4.999 s", 2, {1000ms, 5999ms}, {B, D}},
        {"a reading that went down", 2, {9000ms, 1000ms}, {B, D}},
        {"six awaitable time-outs", 6, {0ms, 0ms, 0ms, 0ms, 0ms, 0ms}, {B, B, B, B, B, D}},
        {"awaitable hold", 6, {0ms, 0ms, 0ms, 0ms, 0ms, 7250ms, 7250ms}, {B, B, B, B, B, H, B}},
    };
    for (const auto& c : cases) {
        TimeoutStreaks streaks(c.threshold);
        const Uuid peer = Uuid::new_v4();
        const auto start = TimeoutStreaks::Clock::time_point{} + 1000s;
        for (std::size_t i = 0; i < c.stalls.size(); ++i) {
            auto outcome = streaks.record(peer, start + std::chrono::seconds(i), c.stalls[i]);
            EXPECT_EQ(outcome.kind, c.outcomes[i]) << c.name << " at " << i;
        }
    }
}

TEST(PeerTimeoutStreaks, ReportsTheRunAndCountsPeersApart) {
    TimeoutStreaks streaks(2);
    const Uuid a = Uuid::new_v4(), b = Uuid::new_v4();
    const auto t0 = TimeoutStreaks::Clock::time_point{} + 100s;
    EXPECT_EQ(streaks.record(a, t0, 2000ms).consecutive, 1u);
    EXPECT_EQ(streaks.record(b, t0, 2000ms).consecutive, 1u);
    auto held = streaks.record(a, t0 + 47900ms, 7500ms);
    EXPECT_EQ(held.kind, Kind::held);
    EXPECT_EQ(held.streak_wall_secs, 47u);
    EXPECT_EQ(held.host_stall_secs, 5u);
    // A success ends the run: the next time-out counts 1 again.
    streaks.clear(b);
    EXPECT_EQ(streaks.record(b, t0 + 50s, 7500ms).kind, Kind::below_threshold);
    EXPECT_EQ(streaks.record(b, t0 + 51s, 7500ms).kind, Kind::disconnect);
    // After a disconnect the peer starts with no run.
    EXPECT_EQ(streaks.record(b, t0 + 52s, 7500ms).consecutive, 1u);
}

TEST(PeerBeatPeriod, ALinkBeatsLessOftenInALargerClusterAndItsFarEndAllowsForIt) {
    struct Case {
        std::size_t links;
        long period, quiet, dead, metrics;
    };
    // Up to 39 links as ever: a beat a second, 2 s quiet, 4 s dead.
    for (const auto& c : std::vector<Case>{{0, 1, 2, 4, 10},
                                           {1, 1, 2, 4, 10},
                                           {30, 1, 2, 4, 60},
                                           {39, 1, 2, 4, 78},
                                           {40, 2, 3, 7, 80},
                                           {99, 4, 5, 13, 198},
                                           {100, 5, 6, 16, 200},
                                           {1000, 5, 6, 16, 240}}) {
        const auto period = beat_period(c.links);
        EXPECT_EQ(period.count(), c.period) << c.links;
        EXPECT_EQ(link_quiet_after(period).count(), c.quiet) << c.links;
        EXPECT_EQ(link_dead_after(period).count(), c.dead) << c.links;
        EXPECT_EQ(metrics_period_to_beating(c.links).count(), c.metrics) << c.links;
    }
}

TEST(PeerBeatPeriod, ABeatTellsItsPeriodAndOneOfAnEarlierDaemonTellsNone) {
    EXPECT_EQ(beat_payload(4s), "velk-beat 4");
    struct Case {
        std::string payload;
        bool ours;
        std::optional<long> told;
    };
    for (const auto& c : std::vector<Case>{{"velk-beat 4", true, 4},
                                           {"velk-beat 1", true, 1},
                                           {"velk-beat", true, std::nullopt},  // an earlier daemon's
                                           {"velk-beat 3600", true, 5},        // no longer than ours
                                           {"velk-beat 0", false, std::nullopt},
                                           {"velk-beat x", false, std::nullopt},
                                           {"velk-beat 4s", false, std::nullopt},
                                           {"velk-beats", false, std::nullopt},
                                           {"", false, std::nullopt},
                                           {"keep-alive", false, std::nullopt}}) {
        const auto heard = read_beat_payload(c.payload);
        EXPECT_EQ(heard.ours, c.ours) << c.payload;
        EXPECT_EQ(heard.told ? std::optional(heard.told->count()) : std::nullopt, c.told) << c.payload;
    }
    EXPECT_EQ(read_beat_payload(beat_payload(beat_period(99))).told, beat_period(99));
}

TEST(PeerBeatPeriod, BothEndsOfALinkBeatInTheSameSecondsOnceInEachPeriod) {
    const auto a = Uuid::new_v4();
    const auto b = Uuid::new_v4();
    for (const long period : {1L, 2L, 4L, 5L}) {
        int beats = 0;
        for (std::int64_t second = 1'767'000'000; second < 1'767'000'000 + 10 * period; ++second) {
            const bool here = beat_falls_in(a, b, second, std::chrono::seconds(period));
            EXPECT_EQ(here, beat_falls_in(b, a, second, std::chrono::seconds(period))) << period << " " << second;
            beats += here;
        }
        EXPECT_EQ(beats, 10) << period;
    }
}

}  // namespace
}  // namespace velk::cluster
