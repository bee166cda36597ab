// A link's lane of work for the daemon runs what was queued on it even when the link, which owns
// the lane, ended before the daemon's executor came round to it; and the link's end waits for the
// answers it queued, not for the changes queued after them.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

#include "daemon/cluster/host_lane.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> count(int& ran) {
    ++ran;
    co_return;
}

TEST(HostLane, WorkQueuedByALinkThatEndsAtOnceStillRuns) {
    asio::io_context host;
    asio::io_context reader;
    auto owner = std::make_shared<int>(0);
    int ran = 0;
    {
        auto lane = std::make_shared<HostLane>(host.get_executor(), reader.get_executor(), 4, "peer", owner);
        asio::co_spawn(reader, [lane, &ran]() -> asio::awaitable<void> {
            auto work = count(ran);
            co_await lane->push(std::move(work));
        }, asio::detached);
        reader.run();
    }
    // The lane's last holder is gone; the daemon's executor runs only now.
    host.run();
    EXPECT_EQ(ran, 1);
}

asio::awaitable<void> never_done(std::shared_ptr<asio::steady_timer> timer) {
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

TEST(HostLane, TheAnswersQueuedAreWaitedForNotTheChangesAfterThem) {
    asio::io_context host;
    auto owner = std::make_shared<int>(0);
    auto lane = std::make_shared<HostLane>(host.get_executor(), host.get_executor(), 4, "peer", owner);
    auto stuck = std::make_shared<asio::steady_timer>(host, std::chrono::hours(1));
    int ran = 0;
    bool answered = false;
    asio::co_spawn(host, [&]() -> asio::awaitable<void> {
        auto answer = count(ran);
        co_await lane->push(std::move(answer), true);
        auto change = never_done(stuck);
        co_await lane->push(std::move(change));
        co_await lane->answered();
        answered = true;
        stuck->cancel();
    }, asio::detached);
    host.run_for(std::chrono::seconds(10));
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(answered);
}

}  // namespace
}  // namespace velk::cluster
