// Whom the node dials: one reconnect loop per address, which ends once forgotten, replaced or
// found to lead back to this node; the first dials a told member waits for; the refusals of our
// cluster token that end every loop only once every address refuses it for good; and what is
// learnt of the member at each address. (The back-off of each loop: PeerReconnectBackoff.) And
// a loop itself, over a node whose dials the test answers: an address that leads back here ends
// it, a link's end brings a dial again, a failed dial fails what waits on the member, a member
// linked at another address is not dialled, and every address refusing our token ends it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/node_parts.hpp"
#include "daemon/cluster/parts/dial_wake.hpp"
#include "daemon/cluster/parts/dialler.hpp"
#include "daemon/cluster/parts/hello_exchange.hpp"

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

struct DiallerLoopTest : ::testing::Test {
    asio::io_context io;
    Dialler dials;
    std::atomic<bool> stopped{false};
    const std::string addr = "10.0.0.1:7001";
    const Uuid peer = id_of(2);
    // What each dial does: answers with the peer, or throws.
    std::function<Uuid()> answer = [this] { return peer; };
    std::vector<std::string> dialled, unreachable;
    bool connected = false;
    std::optional<std::string> link_address;
    int all_rejected = 0;
    const Dialler::Node node{
        stopped,
        [this](std::string at, std::optional<Uuid>,
               std::chrono::seconds) -> asio::awaitable<std::shared_ptr<PeerSocket>> {
            dialled.push_back(at);
            co_return nullptr;
        },
        [this](std::shared_ptr<PeerSocket>, std::string) -> asio::awaitable<Uuid> { co_return answer(); },
        [this](const Uuid&) { return connected; },
        [this](const Uuid&) { return link_address; },
        [](const std::string&) -> std::optional<Uuid> { return std::nullopt; },
        [this](const std::string& at, const std::optional<Uuid>&, bool) { unreachable.push_back(at); },
        [this] { ++all_rejected; }};
    std::shared_ptr<DialWake> wake = std::make_shared<DialWake>(io.get_executor());
    bool ended = false;

    void start(std::optional<Uuid> known_peer = std::nullopt) {
        ASSERT_TRUE(dials.add_loop(addr, wake, false));
        asio::co_spawn(io, dials.run({addr, known_peer, false, false, false, wake}, node),
                       [this](std::exception_ptr e) {
                           ended = true;
                           if (e) std::rethrow_exception(e);
                       });
    }
    // Runs the loop until it waits with nothing ready.
    void settle() {
        io.restart();
        while (io.poll() > 0) {
        }
    }
    bool run_until(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < until) {
            io.restart();
            io.run_for(std::chrono::milliseconds(20));
        }
        return done();
    }
    void forget_and_end() {
        if (auto w = dials.forget(addr)) w->wake();
        ASSERT_TRUE(run_until([&] { return ended; }));
    }
};

TEST_F(DiallerLoopTest, AnAddressThatLeadsBackHereEndsItsLoopForGood) {
    answer = []() -> Uuid { throw SelfConnection("self"); };
    start();
    ASSERT_TRUE(run_until([&] { return ended; }));
    EXPECT_EQ(dialled.size(), 1u);
    // The address is known as this node's: its entry goes at the next look, and a later loop
    // for it ends at its first turn.
    EXPECT_EQ(dials.turn(addr, wake), Turn::own_address);
    const auto again = std::make_shared<DialWake>(io.get_executor());
    ASSERT_TRUE(dials.add_loop(addr, again, false));
    EXPECT_EQ(dials.turn(addr, again), Turn::own_address);
}

TEST_F(DiallerLoopTest, ALinksEndBringsADialAgainAndTheLoopEndsOnceForgotten) {
    connected = true;
    start();
    ASSERT_TRUE(run_until([&] { return dialled.size() == 1; }));
    settle();
    EXPECT_EQ(dials.reached_at(addr), peer);
    EXPECT_EQ(dialled.size(), 1u) << "no dial while the link stands";
    // The link's end wakes the loop; it dials again a moment later.
    connected = false;
    wake->wake();
    ASSERT_TRUE(run_until([&] { return dialled.size() == 2; }));
    EXPECT_FALSE(ended);
    forget_and_end();
}

TEST_F(DiallerLoopTest, AFailedDialFailsWhatWaitsOnItsMemberAndOneLinkedElsewhereIsNotDialled) {
    answer = []() -> Uuid { throw Error("connection refused"); };
    start();
    ASSERT_TRUE(run_until([&] { return unreachable.size() == 1; }));
    EXPECT_EQ(unreachable[0], addr);
    forget_and_end();

    // The member the loop is for stands linked at another of its addresses.
    ended = false;
    dialled.clear();
    link_address = "10.0.0.9:7001";
    wake = std::make_shared<DialWake>(io.get_executor());
    start(peer);
    settle();
    EXPECT_TRUE(dialled.empty());
    // Its link gone, the next look dials.
    link_address.reset();
    wake->wake();
    ASSERT_TRUE(run_until([&] { return dialled.size() == 1; }));
    forget_and_end();
}

TEST_F(DiallerLoopTest, EveryAddressRefusingOurTokenPersistentlyEndsTheLoopAndTellsTheNode) {
    answer = []() -> Uuid { throw TokenRejected("invalid cluster token"); };
    start();
    // Each refusal is followed by the back-off, cut short here.
    for (std::size_t n = 1; n <= 2; ++n) {
        ASSERT_TRUE(run_until([&] { return dialled.size() == n; }));
        settle();
        EXPECT_FALSE(ended);
        EXPECT_EQ(all_rejected, 0);
        wake->wake();
    }
    ASSERT_TRUE(run_until([&] { return ended; }));
    EXPECT_EQ(dialled.size(), 3u);
    EXPECT_EQ(all_rejected, 1);
    EXPECT_EQ(dials.loop_of(addr), nullptr);
}

}  // namespace
}  // namespace velk::cluster
