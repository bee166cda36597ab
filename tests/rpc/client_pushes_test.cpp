// A connection's push sources: armed on one shared wake-up, none of them misses an event.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "daemon/rpc/client_pushes.hpp"

namespace velk::rpc {
namespace {

namespace asio = boost::asio;

asio::awaitable<PushOutcome> ignore(Lasting<PushConnection>, RecvResult<int>) { co_return PushOutcome::next; }

TEST(ClientPushes, EverySourceArmedBeforeAWakeUpIsPolledAgainAndRearms) {
    asio::io_context ctx;
    BroadcastSender<int> first(8), second(8);
    ClientPushes pushes;
    pushes.add(first, Push<int>(ignore));
    pushes.add(second, Push<int>(ignore));
    auto sources = pushes.subscribe();
    int woken = 0;
    const std::function<void()> wake = [&] { ++woken; };
    const auto ex = ctx.get_executor();
    // One turn of a connection's loop: every source polled, each empty one armed.
    auto turn = [&] {
        std::vector<bool> ready;
        for (auto& s : sources) {
            ready.push_back(s->poll(true));
            if (!ready.back()) s->arm(ex, wake);
        }
        return ready;
    };
    EXPECT_EQ(turn(), (std::vector<bool>{false, false}));
    ctx.poll();
    EXPECT_EQ(woken, 0);

    second.send(2);
    ctx.poll();
    EXPECT_EQ(woken, 1);
    // The first source armed again before the second is polled: the second still sees its event.
    EXPECT_EQ(turn(), (std::vector<bool>{false, true}));

    // Both armed again: an event of either wakes the loop.
    EXPECT_EQ(turn(), (std::vector<bool>{false, false}));
    first.send(1);
    ctx.restart();
    ctx.poll();
    EXPECT_EQ(woken, 2);
    EXPECT_EQ(turn(), (std::vector<bool>{true, false}));
    second.send(3);
    ctx.restart();
    ctx.poll();
    EXPECT_EQ(woken, 3);
    EXPECT_EQ(turn(), (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace velk::rpc
