// A tunnel object's tasks: its cancel ends the ones still waiting, starts no more, and a task
// that ended of itself is counted out.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>

#include "tunnel/tunnel_tasks.hpp"

namespace velk::tunnel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Ends {
    int of_itself = 0;
    int cancelled = 0;
};

asio::awaitable<void> sleep_for(asio::steady_timer::duration d, std::shared_ptr<Ends> ends) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec)
        ++ends->cancelled;
    else
        ++ends->of_itself;
}

TEST(TunnelTasks, CancelEndsWhatWaitsAndStartsNothingMore) {
    asio::io_context io;
    auto ends = std::make_shared<Ends>();
    TunnelTasks tasks;
    const auto strand = asio::make_strand(io);
    ASSERT_TRUE(tasks.spawn(strand, sleep_for(1h, ends)));
    ASSERT_TRUE(tasks.spawn(strand, sleep_for(1h, ends)));
    ASSERT_TRUE(tasks.spawn(strand, sleep_for(0ms, ends)));
    io.run_for(200ms);
    EXPECT_EQ(ends->of_itself, 1);
    EXPECT_EQ(tasks.running(), 2u);

    tasks.cancel();
    io.restart();
    io.run_for(5s);  // returns once nothing is left to run
    EXPECT_EQ(ends->cancelled, 2);
    EXPECT_EQ(tasks.running(), 0u);
    EXPECT_FALSE(tasks.spawn(strand, sleep_for(0ms, ends)));
}

TEST(TunnelTasks, ACancelBeforeTheFirstStepStillReachesTheTask) {
    asio::io_context io;
    auto ends = std::make_shared<Ends>();
    TunnelTasks tasks;
    ASSERT_TRUE(tasks.spawn(io.get_executor(), sleep_for(1h, ends)));
    tasks.cancel();
    io.run_for(5s);
    EXPECT_EQ(ends->cancelled, 1);
    EXPECT_EQ(tasks.running(), 0u);
}

TEST(TunnelTasks, AnOwnerGoneWithItsLoopUnrunLeavesNothingBehind) {
    auto ends = std::make_shared<Ends>();
    {
        asio::io_context io;
        TunnelTasks tasks;
        ASSERT_TRUE(tasks.spawn(io.get_executor(), sleep_for(1h, ends)));
        io.run_for(50ms);
    }
    // The frame went with its context: the task neither ended nor was cancelled, and (under the
    // leak checker) nothing it held is lost.
    EXPECT_EQ(ends->of_itself + ends->cancelled, 0);
}

}  // namespace
}  // namespace velk::tunnel
