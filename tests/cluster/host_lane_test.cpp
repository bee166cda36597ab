// A link's lane of work for the daemon runs what was queued on it even when the link, which owns
// the lane, ended before the daemon's executor came round to it; its owner's stop lets the work
// in hand finish, waits for it, and drops the rest.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>

#include "daemon/cluster/parts/host_lane.hpp"
#include "daemon/core/task_scope.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> count(Lasting<int> ran) {
    ++*ran;
    co_return;
}

TEST(HostLane, WorkQueuedByALinkThatEndsAtOnceStillRuns) {
    asio::io_context host;
    asio::io_context reader;
    auto owner = std::make_shared<int>(0);
    TaskScope tasks;
    int ran = 0;
    {
        auto lane = std::make_shared<HostLane>(host.get_executor(), reader.get_executor(), 4, "peer", owner, tasks);
        asio::co_spawn(
            reader,
            [lane, &ran]() -> asio::awaitable<void> {
                auto work = count(ran);
                co_await lane->push(std::move(work));
            },
            asio::detached);
        reader.run();
    }
    // The lane's last holder is gone; the daemon's executor runs only now.
    host.run();
    EXPECT_EQ(ran, 1);
}

asio::awaitable<void> held_until(Lasting<asio::steady_timer> gate, Lasting<int> ran) {
    co_await gate->async_wait(asio::as_tuple(asio::use_awaitable));
    ++*ran;
}

TEST(HostLane, TheOwnersStopFinishesTheWorkInHandAndDropsTheRest) {
    asio::io_context host;
    asio::io_context reader;
    auto owner = std::make_shared<int>(0);
    TaskScope tasks;
    auto lane = std::make_shared<HostLane>(host.get_executor(), reader.get_executor(), 4, "peer", owner, tasks);
    asio::steady_timer gate(host, std::chrono::hours(1));
    int in_hand = 0;
    int queued = 0;
    asio::co_spawn(
        reader,
        [lane, &gate, &in_hand, &queued]() -> asio::awaitable<void> {
            auto first = held_until(gate, in_hand);
            co_await lane->push(std::move(first));
            auto second = count(queued);
            co_await lane->push(std::move(second));
        },
        asio::detached);
    reader.run();
    host.poll();
    EXPECT_EQ(tasks.running(), 1u) << "the lane's drain runs in its owner's scope";

    tasks.close();
    bool joined = false;
    asio::co_spawn(
        host,
        [&tasks, &joined]() -> asio::awaitable<void> {
            co_await tasks.join();
            joined = true;
        },
        asio::detached);
    host.poll();
    EXPECT_FALSE(joined) << "the stop waits for the work in hand";
    gate.cancel();
    host.poll();
    EXPECT_TRUE(joined);
    EXPECT_EQ(in_hand, 1);
    EXPECT_EQ(queued, 0);

    // Work pushed once the owner stopped never runs, and the link's reader does not wait on it.
    bool idle = false;
    asio::co_spawn(
        reader,
        [lane, &queued, &idle]() -> asio::awaitable<void> {
            auto late = count(queued);
            co_await lane->push(std::move(late));
            co_await lane->idle();
            idle = true;
        },
        asio::detached);
    reader.restart();
    reader.poll();
    host.poll();
    EXPECT_TRUE(idle);
    EXPECT_EQ(queued, 0);
}

}  // namespace
}  // namespace velk::cluster
