// WakeGroup: receivers of one channel on one context are woken together, none is missed.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "daemon/core/wake_group.hpp"

namespace velk {
namespace {

namespace asio = boost::asio;

asio::any_io_executor strand_on(asio::io_context& ctx) { return asio::make_strand(ctx.get_executor()); }

TEST(WakeGroup, StrandsOverOneContextShareAGroupAndEveryOwnerIsWoken) {
    asio::io_context ctx, other;
    BroadcastSender<int> tx(8);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    auto c = tx.subscribe();
    const auto sa = strand_on(ctx), sb = strand_on(ctx), sc = strand_on(other);
    auto group = WakeGroup::of(a, sa);
    EXPECT_EQ(WakeGroup::of(b, sb), group);
    EXPECT_NE(WakeGroup::of(c, sc), group);

    std::vector<char> woken;
    group->arm(a, sa, [&] { woken.push_back('a'); });
    group->arm(b, sb, [&] { woken.push_back('b'); });
    ctx.poll();
    EXPECT_TRUE(woken.empty());
    tx.send(1);
    ctx.run();
    EXPECT_EQ(woken, (std::vector<char>{'a', 'b'}));

    // Once woken, an owner is woken again only when it arms again.
    ctx.restart();
    group->arm(a, sa, [&] { woken.push_back('A'); });
    tx.send(2);
    ctx.run();
    EXPECT_EQ(woken, (std::vector<char>{'a', 'b', 'A'}));
}

TEST(WakeGroup, AnOwnerBehindTheOneThatArmedIsWokenWithoutAnotherSend) {
    asio::io_context ctx;
    BroadcastSender<int> tx(8);
    auto ahead = tx.subscribe();
    auto behind = tx.subscribe();
    const auto s1 = strand_on(ctx), s2 = strand_on(ctx);
    tx.send(1);
    ASSERT_EQ(ahead.try_recv().status, RecvStatus::ok);
    auto group = WakeGroup::of(ahead, s1);
    bool ahead_woken = false, behind_woken = false;
    group->arm(ahead, s1, [&] { ahead_woken = true; });
    group->arm(behind, s2, [&] { behind_woken = true; });
    ctx.run();
    EXPECT_TRUE(behind_woken);
}

TEST(WakeGroup, TheChannelsCloseWakesItsOwners) {
    asio::io_context ctx;
    auto tx = std::make_unique<BroadcastSender<int>>(4);
    auto rx = tx->subscribe();
    const auto s = strand_on(ctx);
    auto group = WakeGroup::of(rx, s);
    bool woken = false;
    group->arm(rx, s, [&] { woken = true; });
    tx.reset();
    ctx.run();
    EXPECT_TRUE(woken);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::closed);
}

}  // namespace
}  // namespace velk
