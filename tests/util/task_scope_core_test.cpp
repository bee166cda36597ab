// A scope's core, as the tunnel uses it: its cancel ends the tasks still waiting and starts no
// more, and a task that ended of itself is counted out.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "util/task_scope_core.hpp"

namespace velk {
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

TEST(TaskScopeCore, CancelEndsWhatWaitsAndStartsNothingMore) {
    asio::io_context io;
    auto ends = std::make_shared<Ends>();
    TaskScopeCore tasks;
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

TEST(TaskScopeCore, ACancelBeforeTheFirstStepStillReachesTheTask) {
    asio::io_context io;
    auto ends = std::make_shared<Ends>();
    TaskScopeCore tasks;
    ASSERT_TRUE(tasks.spawn(io.get_executor(), sleep_for(1h, ends)));
    tasks.cancel();
    io.run_for(5s);
    EXPECT_EQ(ends->cancelled, 1);
    EXPECT_EQ(tasks.running(), 0u);
}

TEST(TaskScopeCore, AnOwnerGoneWithItsLoopUnrunLeavesNothingBehind) {
    auto ends = std::make_shared<Ends>();
    {
        asio::io_context io;
        TaskScopeCore tasks;
        ASSERT_TRUE(tasks.spawn(io.get_executor(), sleep_for(1h, ends)));
        io.run_for(50ms);
    }
    // The frame went with its context: the task neither ended nor was cancelled, and (under the
    // leak checker) nothing it held is lost.
    EXPECT_EQ(ends->of_itself + ends->cancelled, 0);
}

asio::awaitable<void> fail_after(asio::steady_timer::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
    throw std::runtime_error("failed on purpose");
}

int failures = 0;
void count_failure(std::exception_ptr) { ++failures; }

// What the daemon's join and its log are built on: the parent is told it ended once, when it is
// closed and the last task below it (a request its close let run, in a child) has ended; a task
// that threw is told to its own scope's hook.
TEST(TaskScopeCore, AParentEndsOnceWithTheLastTaskBelowItAndFailuresAreTold) {
    asio::io_context io;
    auto ends = std::make_shared<Ends>();
    TaskScopeCore parent;
    TaskScopeCore child(parent);
    int ended = 0;
    parent.on_ended([&] { ++ended; });
    child.on_failure(count_failure);
    failures = 0;
    ASSERT_TRUE(parent.spawn(io.get_executor(), sleep_for(1h, ends)));
    ASSERT_TRUE(child.spawn(io.get_executor(), sleep_for(100ms, ends), TaskScopeCore::Work::request));
    ASSERT_TRUE(child.spawn(io.get_executor(), fail_after(0ms), TaskScopeCore::Work::request));
    const auto closed = child.closed_flag();
    parent.close();
    EXPECT_TRUE(closed());
    EXPECT_FALSE(child.spawn(io.get_executor(), sleep_for(0ms, ends)));
    io.run_for(5s);
    EXPECT_EQ(ends->cancelled, 1);
    EXPECT_EQ(ends->of_itself, 1);
    EXPECT_EQ(failures, 1);
    EXPECT_EQ(parent.running(), 0u);
    EXPECT_EQ(ended, 1);
    // A scope made below a closed one has ended already.
    TaskScopeCore late(parent);
    int late_ended = 0;
    late.on_ended([&] { ++late_ended; });
    EXPECT_EQ(late_ended, 1);
}

}  // namespace
}  // namespace velk
