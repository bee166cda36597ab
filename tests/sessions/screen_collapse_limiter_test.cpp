// How many screen collapses may run at once, and the waiting for a permit.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/sessions/screen_collapse_limiter.hpp"

namespace velk::sessions {
namespace {

namespace asio = boost::asio;

TEST(ScreenCollapseLimiter, PermitsFollowTheProcessorCount) {
    // Half the processors, rounded down, and kept between 2 and 8: 5 gives 2, 7 gives 3, 15 gives
    // 7 and 32 stops at 8. An unknown count gives the lower bound.
    const std::vector<std::pair<std::optional<std::size_t>, std::size_t>> cases = {
        {std::nullopt, 2}, {1, 2}, {4, 2}, {5, 2}, {6, 3}, {7, 3}, {8, 4}, {13, 6}, {15, 7}, {16, 8}, {32, 8}};
    for (auto [n, want] : cases) EXPECT_EQ(screen_collapse_permits(n), want) << n.value_or(0);
    EXPECT_GE(screen_collapse_limiter()->available(), 2u);
    // Both calls must return the same object, since a limiter made anew for each caller would
    // limit nothing.
    EXPECT_EQ(screen_collapse_limiter(), screen_collapse_limiter());
}

// The pointers are passed by value, so the coroutine's frame keeps what they point to alive while
// it waits.
asio::awaitable<void> hold(std::shared_ptr<AsyncSemaphore> sem, std::shared_ptr<int> running, std::shared_ptr<int> peak,
                           std::shared_ptr<std::vector<AsyncSemaphore::Permit>> parked) {
    auto permit = co_await sem->acquire();
    ++*running;
    *peak = std::max(*peak, *running);
    // Parking the permit keeps it held after the coroutine ends; left as a local it would go back
    // at once and let the third job in.
    parked->push_back(std::move(permit));
}

TEST(AsyncSemaphore, AThirdJobWaitsUntilAPermitComesBack) {
    asio::io_context io;
    auto sem = std::make_shared<AsyncSemaphore>(2);
    auto running = std::make_shared<int>(0);
    auto peak = std::make_shared<int>(0);
    auto parked = std::make_shared<std::vector<AsyncSemaphore::Permit>>();
    for (int i = 0; i < 3; ++i) asio::co_spawn(io, hold(sem, running, peak, parked), asio::detached);
    io.run_for(std::chrono::milliseconds(50));
    // Clears the stopped state, without which the next run_for could return without running
    // anything.
    io.restart();
    EXPECT_EQ(*running, 2);
    EXPECT_EQ(sem->available(), 0u);
    // Handing one back lets the waiting one in, and no more than two ever held a permit at once.
    parked->erase(parked->begin());
    // hold never counts down, so the test does it for the job whose permit it gave back.
    --*running;
    io.run_for(std::chrono::milliseconds(50));
    io.restart();
    EXPECT_EQ(*running, 2);
    EXPECT_EQ(*peak, 2);
    parked->clear();
    EXPECT_EQ(sem->available(), 2u);
}

}  // namespace
}  // namespace velk::sessions
