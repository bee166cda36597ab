// A client that asked another node for many sessions at once is told of each once, whichever of
// the answer and the push of the replicated change comes first.
#include <gtest/gtest.h>

#include <string>

#include "daemon/sessions/session_news.hpp"

namespace velk::sessions {
namespace {

std::string news(int i) { return R"({"type":"session_created","session":{"name":"s)" + std::to_string(i) + R"("}})"; }

TEST(SessionNews, ThousandsUnderWayAtOnceAreEachToldOnce) {
    constexpr int kMany = 5000;
    SessionNews told;
    // Answers first: every push of the same news is dropped, other news goes as an event.
    {
        auto held = told.awaiting("c");
        for (int i = 0; i < kMany; ++i) EXPECT_TRUE(told.answer("c", news(i)));
    }
    for (int i = 0; i < kMany; ++i) EXPECT_EQ(told.push("c", news(i)), SessionNews::Push::drop) << i;
    EXPECT_EQ(told.push("c", news(0)), SessionNews::Push::as_event);
    EXPECT_EQ(told.push("c", news(kMany)), SessionNews::Push::as_event);
    // Pushes first, while the answers are under way: each goes as a reply and its answer is dropped.
    auto held = told.awaiting("c");
    for (int i = 0; i < kMany; ++i) EXPECT_EQ(told.push("c", news(-i - 1)), SessionNews::Push::as_reply);
    for (int i = kMany - 1; i >= 0; --i) EXPECT_FALSE(told.answer("c", news(-i - 1))) << i;
    EXPECT_TRUE(told.answer("c", news(-1)));
    // Another connection's news is its own.
    EXPECT_EQ(told.push("d", news(-1)), SessionNews::Push::as_event);
}

}  // namespace
}  // namespace velk::sessions
