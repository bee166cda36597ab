/*
 * Checks that a timespec becomes whole milliseconds with the fraction dropped and that a time
 * before the epoch comes out as zero.
 */
#include "daemon/core/unix_time.hpp"

#include <gtest/gtest.h>

namespace velk {
namespace {

TEST(UnixTimeMillis, TruncatesAndNeverGoesNegative) {
    EXPECT_EQ(unix_time_millis_at(timespec{-5, 0}), 0);
    EXPECT_EQ(unix_time_millis_at(timespec{0, 0}), 0);
    // 1 s plus 234.9 ms is 1234.9 ms; rounding would give 1235.
    EXPECT_EQ(unix_time_millis_at(timespec{1, 234'900'000}), 1234);
    auto before = unix_time_millis();
    EXPECT_GT(before, 1'600'000'000'000);
    EXPECT_GE(unix_time_millis(), before);
}

}  // namespace
}  // namespace velk
