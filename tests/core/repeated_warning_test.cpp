// A repeated warning: the first occurrence at once, then one line per interval with the count.
#include <gtest/gtest.h>

#include "daemon/core/repeated_warning.hpp"

namespace velk {
namespace {

using namespace std::chrono_literals;

TEST(RepeatedWarning, FoldsABurstIntoOneLinePerInterval) {
    RepeatedWarning w(10s);
    const auto t0 = RepeatedWarning::Clock::time_point{} + 1h;
    struct Step {
        std::chrono::milliseconds at;
        std::uint64_t amount;
        bool due;
        std::uint64_t times = 0, total = 0;  // of the line, when due
    };
    for (const auto& s : std::vector<Step>{
             {0ms, 5, true, 1, 5},  // the first occurrence is logged at once
             {1ms, 3, false},
             {9999ms, 2, false},
             {10000ms, 1, true, 3, 6},  // the three since the last line
             {10001ms, 7, false},
             {30000ms, 1, true, 2, 8},
         }) {
        auto line = w.note(s.amount, t0 + s.at);
        ASSERT_EQ(line.has_value(), s.due) << s.at.count();
        if (!line) continue;
        EXPECT_EQ(line->times, s.times) << s.at.count();
        EXPECT_EQ(line->amount, s.total) << s.at.count();
    }
    EXPECT_FALSE(w.take_pending());
    w.note(4, t0 + 30001ms);
    w.note(4, t0 + 30002ms);
    auto rest = w.take_pending();
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->times, 2u);
    EXPECT_EQ(rest->amount, 8u);
    EXPECT_FALSE(w.take_pending());
}

}  // namespace
}  // namespace velk
