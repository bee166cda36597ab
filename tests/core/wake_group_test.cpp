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
    // sa and sb are two strands over ctx, sc runs over other. The group follows the context
    // beneath the strand, so a and b share one while c, on the same channel, gets its own.
    const auto sa = strand_on(ctx), sb = strand_on(ctx), sc = strand_on(other);
    auto group = WakeGroup::of(a, sa);
    EXPECT_EQ(WakeGroup::of(b, sb), group);
    EXPECT_NE(WakeGroup::of(c, sc), group);

    std::vector<char> woken;
    group->arm(a, sa, &a, [&] { woken.push_back('a'); });
    group->arm(b, sb, &b, [&] { woken.push_back('b'); });
    // Nothing has been sent yet, so whatever arming put on the context may run here, but no
    // callback may.
    ctx.poll();
    EXPECT_TRUE(woken.empty());
    tx.send(1);
    // run() returns once no work is left and leaves the context stopped, so restart() has to come
    // before it is run again.
    ctx.run();
    EXPECT_EQ(woken, (std::vector<char>{'a', 'b'}));

    // Once woken, an owner is woken again only when it arms again.
    ctx.restart();
    group->arm(a, sa, &a, [&] { woken.push_back('A'); });
    // b has not armed again, so its earlier callback must not run a second time and only 'A' is
    // added.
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
    // ahead reads value 1 and behind does not, so the two receivers of one group now stand at
    // different places in the channel.
    ASSERT_EQ(ahead.try_recv().status, RecvStatus::ok);
    auto group = WakeGroup::of(ahead, s1);
    bool ahead_woken = false, behind_woken = false;
    group->arm(ahead, s1, &ahead, [&] { ahead_woken = true; });
    // Value 1 is still unread here, so arming has to notice it: no later send comes to wake this
    // owner.
    group->arm(behind, s2, &behind, [&] { behind_woken = true; });
    ctx.run();
    EXPECT_TRUE(behind_woken);
}

// An owner that polls on its own takes its wake-up back; once no owner waits, a send does not
// touch the group's context at all.
TEST(WakeGroup, ADisarmedOwnerIsNotWokenAndWithNoneWaitingASendCostsTheContextNoTurn) {
    asio::io_context ctx;
    BroadcastSender<int> tx(8);
    auto a = tx.subscribe();
    auto b = tx.subscribe();
    const auto sa = strand_on(ctx), sb = strand_on(ctx);
    auto group = WakeGroup::of(a, sa);
    std::vector<char> woken;
    group->arm(a, sa, &a, [&] { woken.push_back('a'); });
    group->arm(b, sb, &b, [&] { woken.push_back('b'); });
    // The address given to arm() names the owner again here, so b's wake-up in the same group
    // stays in place.
    group->disarm(a, &a);
    tx.send(1);
    ctx.run();
    EXPECT_EQ(woken, (std::vector<char>{'b'}));

    ctx.restart();
    // Both read value 1 first. With a value unread, arming would wake them at once and the poll
    // below would find work.
    ASSERT_EQ(a.try_recv().status, RecvStatus::ok);
    ASSERT_EQ(b.try_recv().status, RecvStatus::ok);
    group->arm(a, sa, &a, [&] { woken.push_back('a'); });
    group->arm(b, sb, &b, [&] { woken.push_back('b'); });
    group->disarm(a, &a);
    group->disarm(b, &b);
    tx.send(2);
    // poll() returns how many handlers it ran. Zero shows that the send queued nothing at all, not
    // just that no callback ran.
    EXPECT_EQ(ctx.poll(), 0u);
    EXPECT_EQ(woken, (std::vector<char>{'b'}));

    // Armed again, with the value already there: woken at once.
    ctx.restart();
    group->arm(a, sa, &a, [&] { woken.push_back('A'); });
    ctx.run();
    EXPECT_EQ(woken, (std::vector<char>{'b', 'A'}));
}

TEST(WakeGroup, TheChannelsCloseWakesItsOwners) {
    asio::io_context ctx;
    // The sender is held by pointer so that the test can destroy it, and so close the channel,
    // while the receiver and the group live on.
    auto tx = std::make_unique<BroadcastSender<int>>(4);
    auto rx = tx->subscribe();
    const auto s = strand_on(ctx);
    auto group = WakeGroup::of(rx, s);
    bool woken = false;
    group->arm(rx, s, &rx, [&] { woken = true; });
    tx.reset();
    ctx.run();
    EXPECT_TRUE(woken);
    EXPECT_EQ(rx.try_recv().status, RecvStatus::closed);
}

}  // namespace
}  // namespace velk
