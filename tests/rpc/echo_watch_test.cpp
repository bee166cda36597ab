/*
 * Checks how long an EchoWatch stays awake for the echo of a keystroke. Every time point is passed
 * in, so the tests never sleep: keystroke() returns the time to stay awake until, and output() and
 * turned() feed back what happened.
 */
#include <gtest/gtest.h>

#include <vector>

#include "daemon/rpc/echo_watch.hpp"

namespace velk::rpc {
namespace {

using namespace std::chrono_literals;
using Clock = EchoWatch::Clock;

// Each keystroke's echo came after the given time; the window after the last one.
TEST(EchoWatch, StaysAwakeForTwiceTheSlowestOfTheLastEchoesWithinItsBounds) {
    // `window` is twice the slowest counted echo: 70us gives 140us. The 5ms echo is too late to
    // count, leaving 2 x 50us, and in the last row the 280us echo is the ninth back, leaving 2 x
    // 30us.
    struct Case {
        const char* name;
        std::vector<Clock::duration> echoes;
        Clock::duration window;
    };
    const std::vector<Case> cases = {
        {"no echo seen yet", {}, EchoWatch::kLongest},
        {"fast echoes", {10us, 15us, 12us}, EchoWatch::kShortest},
        {"the slowest counts", {20us, 70us, 25us}, 140us},
        {"slow echoes", {200us, 250us}, EchoWatch::kLongest},
        {"an echo after a sleep widens it", {30us, 30us, 900us}, EchoWatch::kLongest},
        {"one too late to count", {50us, 5ms}, 100us},
        {"only the last eight", {280us, 30us, 30us, 30us, 30us, 30us, 30us, 30us, 30us}, 60us},
    };
    for (const auto& c : cases) {
        EchoWatch watch;
        auto t = Clock::now();
        for (const auto took : c.echoes) {
            watch.keystroke(t);
            watch.output(t + took);
            t += 1ms;
        }
        EXPECT_EQ(watch.window(), c.window) << c.name;
        EXPECT_EQ(watch.keystroke(t), t + c.window) << c.name;
    }
}

TEST(EchoWatch, OutputWithNoKeystrokeBeforeItIsNoEcho) {
    EchoWatch watch;
    const auto t = Clock::now();
    watch.keystroke(t);
    watch.output(t + 20us);
    watch.output(t + 290us);  // more output, not the echo of a second keystroke
    // Had the output at 290us counted as an echo, the window would be far above the shortest.
    EXPECT_EQ(watch.window(), EchoWatch::kShortest);
}

TEST(EchoWatch, SleepsForEveryEchoForAWhileOnceKeptOffItsProcessor) {
    EchoWatch watch;
    auto t = Clock::now();
    watch.keystroke(t);
    EXPECT_TRUE(watch.turned(t, t + 5us));
    // A turn that took 4ms instead of a few microseconds marks the processor as busy.
    EXPECT_FALSE(watch.turned(t + 5us, t + 5us + 4ms));
    t += 5ms;
    EXPECT_EQ(watch.keystroke(t), t) << "busy: no wait awake";
    t += EchoWatch::kBusyPause;
    EXPECT_GT(watch.keystroke(t), t) << "the pause is over";
}

}  // namespace
}  // namespace velk::rpc
