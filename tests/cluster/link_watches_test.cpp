// The node's watches over its links, with the node's real link table and wedge detector over
// connections that only say how long their far ends have been silent.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "cluster/node_parts.hpp"
#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/node/link_watches.hpp"
#include "daemon/cluster/parts/relayed_output.hpp"
#include "daemon/cluster/parts/wedge_detector.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using parts_test::id_of;
using parts_test::make_link;
using parts_test::socket_of;

struct LinkWatchesTest : ::testing::Test {
    asio::io_context io;
    const Uuid self = id_of(1), silent_peer = id_of(2), talking_peer = id_of(3);
    std::atomic<bool> stopped{false};
    RelayedOutput relay{self};
    WaitingRequests waiting;
    LinkTable table{self, stopped, relay, waiting};
    WedgeDetector wedge;
    int readings = 0;
    std::vector<Uuid> cuts;
    LinkWatches watches{self, LinkWatches::Parts{table, wedge, stopped, io.get_executor()},
                        LinkWatches::Hooks{[this](const Uuid& peer) { cuts.push_back(peer); }, [] { return 0ms; },
                                           [this] {
                                               ++readings;
                                               return std::make_shared<int>(0);
                                           }}};
    bool judge_ended = false, inbound_ended = false;

    void start() {
        asio::co_spawn(io, watches.judge_links(), [this](std::exception_ptr) { judge_ended = true; });
        asio::co_spawn(io, watches.watch_inbound_silence(), [this](std::exception_ptr) { inbound_ended = true; });
    }
    void TearDown() override {
        stopped = true;
        watches.stop();
        EXPECT_TRUE(run_until([&] { return judge_ended && inbound_ended; }, 10s));
    }
    // Runs the loop until `done` holds or `limit` passes.
    bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < until) io.run_for(50ms);
        return done();
    }
};

TEST_F(LinkWatchesTest, ALinkSilentPastItsLimitIsClosedAndOneHeardLatelyStays) {
    auto dead = make_link(io, silent_peer, 1);
    auto alive = make_link(io, talking_peer, 2);
    socket_of(*dead).beating = socket_of(*alive).beating = true;
    socket_of(*dead).silent = std::chrono::hours(1);
    socket_of(*alive).silent = 0s;
    table.add(dead);
    table.add(alive);
    start();
    watches.link_came();
    // Silence counts only from the watch's start, so the judge waits out the limit first.
    ASSERT_TRUE(run_until([&] { return socket_of(*dead).closed; }));
    EXPECT_TRUE(dead->dead);
    EXPECT_FALSE(socket_of(*alive).closed);
    EXPECT_FALSE(alive->dead);
    EXPECT_TRUE(cuts.empty());
}

TEST_F(LinkWatchesTest, TheStallIsReadFromTheFirstLinkTillNoneIsLeftAndLinklessWatchesEndAtTheStop) {
    start();
    io.run_for(100ms);
    EXPECT_FALSE(watches.reading_stall());
    auto link = make_link(io, talking_peer, 1);
    socket_of(*link).silent = 0s;
    table.add(link);
    watches.link_came();
    watches.link_came();
    EXPECT_TRUE(watches.reading_stall());
    EXPECT_EQ(readings, 1);
    table.close_all();
    ASSERT_TRUE(run_until([&] { return !watches.reading_stall(); }));
    // Both asleep for want of links: the stop wakes them and they end.
    stopped = true;
    watches.stop();
    EXPECT_TRUE(run_until([&] { return judge_ended && inbound_ended; }, 10s));
}

}  // namespace
}  // namespace velk::cluster
