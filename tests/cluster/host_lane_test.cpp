// A link's lane of work for the daemon runs what was queued on it even when the link, which owns
// the lane, ended before the daemon's executor came round to it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>

#include "daemon/cluster/parts/host_lane.hpp"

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

}  // namespace
}  // namespace velk::cluster
