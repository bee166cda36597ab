// Whom the node dials: one reconnect loop per address, which ends once forgotten, replaced or
// found to lead back to this node; the first dials a told member waits for; the refusals of our
// cluster token that end every loop only once every address refuses it for good; and what is
// learnt of the member at each address. (The back-off of each loop: PeerReconnectBackoff.)
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <memory>

#include "cluster/node_parts.hpp"
#include "daemon/cluster/parts/dial_wake.hpp"
#include "daemon/cluster/parts/dialler.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;
using parts_test::id_of;
using Turn = Dialler::Turn;

struct DiallerTest : ::testing::Test {
    asio::io_context io;
    Dialler dials;
    std::shared_ptr<DialWake> wake() { return std::make_shared<DialWake>(io.get_executor()); }
};

TEST_F(DiallerTest, OneLoopPerAddressGoesOnUntilForgottenReplacedOrFoundToBeOurOwn) {
    const auto a = wake(), b = wake(), c = wake();
    EXPECT_TRUE(dials.add_loop("10.0.0.1:7001", a, false));
    EXPECT_FALSE(dials.add_loop("10.0.0.1:7001", b, false)) << "a second loop for one address";
    EXPECT_EQ(dials.loop_of("10.0.0.1:7001"), a);
    EXPECT_EQ(dials.turn("10.0.0.1:7001", a), Turn::go_on);
    EXPECT_EQ(dials.turn("10.0.0.1:7001", b), Turn::ended);

    // Forgotten, then dialled again by a new loop: the old loop ends, the new one goes on.
    EXPECT_EQ(dials.forget("10.0.0.1:7001"), a);
    EXPECT_EQ(dials.forget("10.0.0.1:7001"), nullptr);
    EXPECT_EQ(dials.turn("10.0.0.1:7001", a), Turn::ended);
    EXPECT_TRUE(dials.add_loop("10.0.0.1:7001", b, false));
    EXPECT_EQ(dials.turn("10.0.0.1:7001", a), Turn::ended);
    EXPECT_EQ(dials.turn("10.0.0.1:7001", b), Turn::go_on);

    // An address that leads back here ends its loop at its next turn, and its entry with it.
    EXPECT_TRUE(dials.add_loop("127.0.0.1:7000", c, false));
    dials.own_address("127.0.0.1:7000");
    EXPECT_EQ(dials.turn("127.0.0.1:7000", c), Turn::own_address);
    EXPECT_EQ(dials.turn("127.0.0.1:7000", c), Turn::ended);
    EXPECT_EQ(dials.loops().size(), 1u);
    EXPECT_TRUE(dials.any_loop());
}

TEST_F(DiallerTest, AToldMemberWaitsUntilEveryConfiguredFirstDialOfAnUnknownMemberIsAnswered) {
    const auto told = wake();
    EXPECT_FALSE(dials.awaits_first_dials(told)) << "nothing to wait for";
    dials.add_loop("10.0.0.1:7001", wake(), true);
    dials.add_loop("10.0.0.2:7001", wake(), true);
    dials.add_loop("10.0.0.3:7001", wake(), false);  // its member is known: not waited for
    EXPECT_TRUE(dials.awaits_first_dials(told));
    EXPECT_TRUE(dials.first_dial_answered().empty());
    const auto woken = dials.first_dial_answered();
    ASSERT_EQ(woken.size(), 1u);
    EXPECT_EQ(woken[0], told);
    // Counted down to none, it stays there.
    EXPECT_TRUE(dials.first_dial_answered().empty());
    EXPECT_FALSE(dials.awaits_first_dials(told));
}

TEST_F(DiallerTest, TokenRefusalsEndTheLoopsOnlyOnceEveryDialledAddressRefusesPersistently) {
    dials.add_loop("10.0.0.1:7001", wake(), false);
    dials.add_loop("10.0.0.2:7001", wake(), false);
    for (std::uint32_t i = 1; i <= 5; ++i) {
        const auto r = dials.token_rejected("10.0.0.1:7001");
        EXPECT_EQ(r.count, i);
        EXPECT_FALSE(r.all) << "the other address has not refused us";
    }
    EXPECT_FALSE(dials.token_rejected("10.0.0.2:7001").all);
    EXPECT_FALSE(dials.token_rejected("10.0.0.2:7001").all);
    // A connect in between starts the count of its address again.
    dials.dial_reached("10.0.0.2:7001", id_of(2));
    EXPECT_EQ(dials.token_rejected("10.0.0.2:7001").count, 1u);
    EXPECT_FALSE(dials.token_rejected("10.0.0.2:7001").all);
    const auto last = dials.token_rejected("10.0.0.2:7001");
    EXPECT_EQ(last.count, 3u);
    EXPECT_TRUE(last.all);
    // The refusing address's loop ends; the other's ends at its own next refusal.
    EXPECT_EQ(dials.loop_of("10.0.0.2:7001"), nullptr);
    EXPECT_NE(dials.loop_of("10.0.0.1:7001"), nullptr);
    EXPECT_TRUE(dials.token_rejected("10.0.0.1:7001").all);
    EXPECT_FALSE(dials.any_loop());
    // With no loop left, a refusal is no longer "every address".
    EXPECT_FALSE(dials.token_rejected("10.0.0.1:7001").all);
}

TEST_F(DiallerTest, WhatIsLearntOfTheMemberAtEachAddressIsKeptApart) {
    dials.dial_reached("10.0.0.1:7001", id_of(2));
    dials.dial_reached("[fd00::1]:7001", id_of(2));
    dials.dial_reached("10.0.0.3:7001", id_of(3));
    dials.told("10.0.0.4:7001", id_of(4));
    EXPECT_EQ(dials.reached_at("10.0.0.1:7001"), id_of(2));
    EXPECT_EQ(dials.reached_at("10.0.0.4:7001"), std::nullopt) << "told is not reached";
    EXPECT_EQ(dials.told_at("10.0.0.4:7001"), id_of(4));
    EXPECT_EQ(dials.addresses_reaching(id_of(2)), (std::vector<std::string>{"10.0.0.1:7001", "[fd00::1]:7001"}));
    // A later dial there that reached another member (reinstalled under a new id) is what counts.
    dials.dial_reached("10.0.0.1:7001", id_of(5));
    EXPECT_EQ(dials.addresses_reaching(id_of(2)), std::vector<std::string>{"[fd00::1]:7001"});

    EXPECT_FALSE(dials.relay_hint("ep-2"));
    dials.relay_hint("ep-2", "wss://127.0.0.1:9/relay");
    EXPECT_EQ(dials.relay_hint("ep-2"), "wss://127.0.0.1:9/relay");
    EXPECT_FALSE(dials.tunnel_dialer());
}

}  // namespace
}  // namespace velk::cluster
