// This node's silence on a link as its far end judges it: nothing written for longer than the
// beats it told allow, and the far end has given the link up, until the link is seen kept.
#include <gtest/gtest.h>

#include "daemon/cluster/transport/own_silence.hpp"

namespace velk::cluster {
namespace {

using namespace std::chrono_literals;
using Clock = OwnSilence::Clock;

TEST(OwnSilence, AGapInTheWritesPastWhatTheBeatsAllowGivesTheLinkUpUntilItIsSeenKept) {
    const auto t = Clock::now();
    OwnSilence silence;
    EXPECT_FALSE(silence.given_up(t + 60s)) << "a link with no writer yet is not judged";

    silence.write_begins(t);
    EXPECT_FALSE(silence.given_up(t + 60s)) << "a write under way is no silence";
    silence.write_ended(t);
    // The first beat tells a second: three missed and one for the path.
    EXPECT_FALSE(silence.given_up(t + 4s));
    EXPECT_FALSE(silence.found_given_up());

    // A writer that wakes first finds the gap itself; the verdict outlives its write.
    silence.write_begins(t + 10s);
    EXPECT_TRUE(silence.found_given_up());
    silence.write_ended(t + 10s);
    EXPECT_TRUE(silence.given_up(t + 10s));

    // Seen to stand after all: only a new gap gives it up again.
    silence.kept();
    EXPECT_FALSE(silence.found_given_up());
    EXPECT_FALSE(silence.given_up(t + 12s));
    EXPECT_TRUE(silence.given_up(t + 15s));
}

TEST(OwnSilence, TheLimitIsThatOfThePeriodLastTold) {
    const auto t = Clock::now();
    OwnSilence silence;
    silence.write_begins(t);
    silence.told(5s);
    silence.write_ended(t);
    EXPECT_FALSE(silence.given_up(t + 15s));
    EXPECT_TRUE(silence.given_up(t + 17s)) << "read before the writer woke";
    EXPECT_TRUE(silence.found_given_up());
}

}  // namespace
}  // namespace velk::cluster
