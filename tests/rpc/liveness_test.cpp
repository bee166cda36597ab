/*
 * Checks how a connection's silence is measured once time the host itself spent stalled is taken
 * off. It also checks how a stall amount is worked out from a duration and two memory pressure
 * totals, and how such a total is read out of text.
 */
#include <gtest/gtest.h>

#include "daemon/rpc/liveness.hpp"

namespace velk::rpc {
namespace {

using namespace std::chrono_literals;

TEST(PongTracker, GapIsNetOfHostStallAndComparesStrictly) {
    // The counter starts above zero, so the two 45 s checks hold only if the tracker subtracts
    // growth since its last pong, not the whole value.
    auto stall = std::make_shared<std::atomic<std::uint64_t>>(5000);
    auto t0 = std::chrono::steady_clock::time_point{} + 100h;
    PongTracker tracker(stall, t0);
    EXPECT_FALSE(tracker.gap_exceeds(45s, t0 + 45s));
    EXPECT_TRUE(tracker.gap_exceeds(45s, t0 + 45s + 1ns));
    *stall += 60000;  // 60 s of host stall during a 70 s gap
    EXPECT_EQ(tracker.gap(t0 + 70s), 10s);
    EXPECT_EQ(tracker.stall_since_pong(), 60u);
    EXPECT_EQ(tracker.gap(t0 + 30s), 0s);  // stall longer than the gap
    tracker.record_pong(t0 + 80s);
    EXPECT_EQ(tracker.stall_since_pong(), 0u);
    EXPECT_EQ(tracker.gap(t0 + 81s), 1s);
}

TEST(StallMonitor, StallToAdd) {
    EXPECT_EQ(stall_to_add(149ms, std::nullopt, std::nullopt), 0u);
    EXPECT_EQ(stall_to_add(150ms, std::nullopt, std::nullopt), 150u);
    // The larger measure wins: (401000 - 1000) µs is 400 ms, against 10 ms.
    EXPECT_EQ(stall_to_add(10ms, 1000, 401000), 400u);  // pressure grew by 400 000 µs
    EXPECT_EQ(stall_to_add(200ms, 1000, 2000), 200u);
    // A total that went backwards adds nothing.
    EXPECT_EQ(stall_to_add(0ms, 5000, 1000), 0u);
    EXPECT_EQ(stall_to_add(-5ms, std::nullopt, 1000), 0u);
}

TEST(StallMonitor, ParseMemoryPressure) {
    EXPECT_EQ(parse_memory_pressure_total("some avg10=0.00 avg60=0.00 avg300=0.00 total=12345\r\n"
                                          "full avg10=0.00 avg60=0.00 avg300=0.00 total=99\n"),
              12345u);
    EXPECT_EQ(parse_memory_pressure_total("full total=1\nsome total=+7"), 7u);
    EXPECT_EQ(parse_memory_pressure_total("some avg10=1 total=x1"), std::nullopt);
    EXPECT_EQ(parse_memory_pressure_total("some avg10=1"), std::nullopt);
    EXPECT_EQ(parse_memory_pressure_total(""), std::nullopt);
}

}  // namespace
}  // namespace velk::rpc
