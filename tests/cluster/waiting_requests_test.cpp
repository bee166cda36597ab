// The requests this node forwarded, waiting on their answers: each answered once and only by the
// node it went to, what the end of the link it went out on does by what the request is, and the
// grace after that end, which an answer over the same link lengthens.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "cluster/node_parts.hpp"
#include "daemon/cluster/node/waiting_requests.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using parts_test::heard;
using parts_test::id_of;
using parts_test::make_waiter;
using OnLinkEnd = ClusterNode::OnLinkEnd;
using Clock = std::chrono::steady_clock;

struct WaitingRequestsTest : ::testing::Test {
    asio::io_context io;
    WaitingRequests waiting;
    const Uuid peer = id_of(2), other = id_of(3);
};

TEST_F(WaitingRequestsTest, ARequestIsAnsweredOnceAndOnlyByTheNodeItWentTo) {
    auto waiter = make_waiter(io, peer, 1);
    waiting.add(id_of(7), waiter);
    EXPECT_EQ(waiting.answered(other, id_of(7)), nullptr) << "a stranger's answer";
    EXPECT_FALSE(waiting.answered_lately(id_of(7)));
    EXPECT_EQ(waiting.answered(peer, id_of(7)), waiter);
    EXPECT_TRUE(waiter->answered);
    EXPECT_TRUE(waiting.answered_lately(id_of(7)));
    // A second answer (the far end offering it again over its next link) finds nobody waiting.
    EXPECT_EQ(waiting.answered(peer, id_of(7)), nullptr);
    EXPECT_TRUE(waiting.waiting_on(peer).empty());
}

// A peer's answer as its server hands it on: the payload reaches the request's waiter once; a
// stranger's or a second answer reaches nobody.
TEST_F(WaitingRequestsTest, AnAnswerDeliveredReachesItsWaiterOnce) {
    auto waiter = make_waiter(io, peer, 1);
    waiting.add(id_of(7), waiter);
    const wire::peer_message::ForwardedResponse answer{id_of(7), "[\"done\"]"};
    waiting.deliver(other, answer);
    EXPECT_FALSE(waiter->answered) << "a stranger's answer";
    waiting.deliver(peer, answer);
    std::optional<std::string> payload;
    waiter->channel->try_receive([&](boost::system::error_code, std::string text) { payload = std::move(text); });
    EXPECT_EQ(payload, "[\"done\"]");
    waiting.deliver(peer, answer);
    EXPECT_FALSE(heard(*waiter)) << "a second answer";
}

TEST_F(WaitingRequestsTest, AnAnswerAfterTheWaitEndedIsDroppedAndNotTakenForAnOfferAgain) {
    // The asker timed out or was cancelled: its wait leaves the table.
    waiting.add(id_of(7), make_waiter(io, peer, 1));
    waiting.remove(id_of(7));
    EXPECT_EQ(waiting.answered(peer, id_of(7)), nullptr);
    EXPECT_FALSE(waiting.answered_lately(id_of(7)));
}

TEST_F(WaitingRequestsTest, OnlyAReadThatCanDoWithoutItsAnswerCountsAsAwaitedRead) {
    waiting.add(id_of(6), make_waiter(io, peer, 1, OnLinkEnd::wait));
    waiting.add(id_of(7), make_waiter(io, peer, 1, OnLinkEnd::fail));
    waiting.add(id_of(8), make_waiter(io, peer, 1, OnLinkEnd::ask_again));
    EXPECT_FALSE(waiting.awaits_read(peer, id_of(6)));
    EXPECT_TRUE(waiting.awaits_read(peer, id_of(7)));
    EXPECT_TRUE(waiting.awaits_read(peer, id_of(8)));
    EXPECT_FALSE(waiting.awaits_read(other, id_of(8)));
    EXPECT_FALSE(waiting.awaits_read(peer, id_of(9)));
}

TEST_F(WaitingRequestsTest, TheEndOfALinkSettlesWhatWentOutOnItByHowItEndedAndWhatWasAsked) {
    struct Case {
        const char* name;
        OnLinkEnd on_end;
        bool dead, silent;
        std::optional<boost::system::error_code> told;
        bool waits_out_grace;
    };
    const Case cases[] = {
        {"a change waits for its answer on the next link", OnLinkEnd::wait, false, false, std::nullopt, true},
        {"a read done without fails", OnLinkEnd::fail, false, false, asio::error::connection_aborted, false},
        {"a read is asked again", OnLinkEnd::ask_again, false, false, kAskAgain, true},
        {"a dead link lost a read", OnLinkEnd::ask_again, true, false, asio::error::connection_aborted, false},
        {"a silent far end timed a read out", OnLinkEnd::ask_again, true, true, kWentSilent, false},
        // It may have read it before it went silent, and answer on its next link.
        {"a change waits through a dead link", OnLinkEnd::wait, true, false, std::nullopt, true},
        {"a change waits through a silent far end", OnLinkEnd::wait, true, true, std::nullopt, true},
    };
    for (const auto& c : cases) {
        WaitingRequests table;
        auto over = make_waiter(io, peer, 1, c.on_end);
        auto over_other_link = make_waiter(io, peer, 2, c.on_end);
        auto to_other = make_waiter(io, other, 1, c.on_end);
        table.add(id_of(6), over);
        table.add(id_of(7), over_other_link);
        table.add(id_of(8), to_other);
        WaitingRequests::Bounced bounced;
        table.link_ended(peer, LinkEnd{1, c.dead, c.silent}, false, bounced);
        EXPECT_EQ(heard(*over), c.told) << c.name;
        EXPECT_EQ(bounced.size(), c.waits_out_grace ? 1u : 0u) << c.name;
        // What it fails with, should its peer not come back in its time.
        if (c.waits_out_grace)
            EXPECT_EQ(over->lost.load(), c.silent ? Waiter::Lost::went_silent : Waiter::Lost::ended) << c.name;
        EXPECT_FALSE(heard(*over_other_link)) << c.name;
        EXPECT_FALSE(heard(*to_other)) << c.name;
        // The peer departs: every link of it counts.
        bounced.clear();
        table.link_ended(peer, LinkEnd{2, c.dead, c.silent}, true, bounced);
        EXPECT_EQ(heard(*over_other_link), c.told) << c.name;
        EXPECT_FALSE(heard(*to_other)) << c.name;
    }
}

TEST_F(WaitingRequestsTest, TheGraceRunsOutUnlessAnsweredSentAgainOrLengthenedByAnAnswerOverTheSameLink) {
    auto answered = make_waiter(io, peer, 1);
    auto sent_again = make_waiter(io, peer, 1);
    auto asked_again = make_waiter(io, peer, 1, OnLinkEnd::ask_again);
    auto left = make_waiter(io, peer, 1);
    waiting.add(id_of(5), answered);
    waiting.add(id_of(6), sent_again);
    waiting.add(id_of(7), asked_again);
    waiting.add(id_of(8), left);
    WaitingRequests::Bounced bounced;
    waiting.link_ended(peer, LinkEnd{1}, false, bounced);
    ASSERT_EQ(bounced.size(), 4u);
    (void)heard(*asked_again);

    // The link ended longer ago than the grace.
    const auto start = Clock::now() - kForwardReconnectGrace - 1s;
    waiting.graces_begin({1}, start);
    EXPECT_EQ(waiting.answered(peer, id_of(5)), answered);
    sent_again->link_id = 2;
    asked_again->link_id = 2;
    // The answer just now over the ended link: the peer is at work on the rest, which wait on.
    std::optional<Clock::time_point> next;
    auto due = waiting.due(bounced, start, start, next);
    EXPECT_TRUE(due.empty());
    ASSERT_TRUE(next);
    EXPECT_GT(*next, Clock::now());
    // What was answered or sent again on a later link is done with; a read asked again is not.
    ASSERT_EQ(bounced.size(), 2u);
    EXPECT_EQ(bounced[0].first, asked_again);
    EXPECT_EQ(bounced[1].first, left);
    waiting.graces_end({1});

    // Without that answer the grace from the link's end has run out.
    WaitingRequests quiet;
    auto alone = make_waiter(io, peer, 1);
    quiet.add(id_of(8), alone);
    WaitingRequests::Bounced waits;
    quiet.link_ended(peer, LinkEnd{1}, false, waits);
    quiet.graces_begin({1}, start);
    std::optional<Clock::time_point> none;
    due = quiet.due(waits, start, start, none);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0], alone);
    EXPECT_TRUE(waits.empty());
    EXPECT_FALSE(none);
    quiet.graces_end({1});

    // A grace begun now is not due yet.
    WaitingRequests fresh;
    fresh.add(id_of(8), alone);
    WaitingRequests::Bounced fresh_waits;
    fresh.link_ended(peer, LinkEnd{1}, false, fresh_waits);
    const auto now = Clock::now();
    fresh.graces_begin({1}, now);
    EXPECT_TRUE(fresh.due(fresh_waits, now, now, none).empty());
    EXPECT_EQ(fresh_waits.size(), 1u);
    ASSERT_TRUE(none);
    EXPECT_GE(*none, now + kForwardReconnectGrace);
}

// A change's answer can come on the peer's next link only: its grace runs from that link's start,
// however long ago the old one ended. A read's runs from the end, and one nobody waits on any
// more is done with.
TEST_F(WaitingRequestsTest, TheGraceOfAChangeBeginsWithThePeersNextLink) {
    const auto ended = Clock::now() - kForwardReconnectGrace - 1s;
    struct Case {
        const char* name;
        OnLinkEnd on_end;
        std::optional<Clock::duration> relinked_ago;  // none: not linked again
        bool due;
    };
    const Case cases[] = {
        {"a change before the peer is back", OnLinkEnd::wait, std::nullopt, false},
        {"a change once the peer is back", OnLinkEnd::wait, 0s, false},
        {"a change the grace after the peer came back", OnLinkEnd::wait, kForwardReconnectGrace + 1s, true},
        {"a read before the peer is back", OnLinkEnd::ask_again, std::nullopt, true},
    };
    for (const auto& c : cases) {
        WaitingRequests table;
        auto waiter = make_waiter(io, peer, 1, c.on_end);
        table.add(id_of(8), waiter);
        WaitingRequests::Bounced waits;
        table.link_ended(peer, LinkEnd{1}, false, waits);
        (void)heard(*waiter);
        table.graces_begin({1}, ended);
        std::optional<Clock::time_point> relinked;
        if (c.relinked_ago) relinked = Clock::now() - *c.relinked_ago;
        std::optional<Clock::time_point> next;
        const auto now = Clock::now();
        const auto due = table.due(waits, ended, relinked, next);
        EXPECT_EQ(due.size(), c.due ? 1u : 0u) << c.name;
        EXPECT_EQ(waits.size(), c.due ? 0u : 1u) << c.name;
        if (!c.due) {
            ASSERT_TRUE(next) << c.name;
            if (!relinked) EXPECT_LE(*next, now + 2 * kRelinkLook) << c.name << ": looks again for the link";
            if (relinked) EXPECT_GE(*next, *relinked + kForwardReconnectGrace) << c.name;
        }
        // Its asker gave up (its time-out, say): nothing is left to fail.
        table.remove(id_of(8));
        std::optional<Clock::time_point> after;
        EXPECT_TRUE(table.due(waits, ended, std::nullopt, after).empty()) << c.name;
        EXPECT_TRUE(waits.empty()) << c.name;
        table.graces_end({1});
    }
}

TEST_F(WaitingRequestsTest, TheAnsweredAreRememberedForABurstThenTheOldestGo) {
    const Uuid first = Uuid::new_v4();
    waiting.add(first, make_waiter(io, peer, 1));
    waiting.answered(peer, first);
    for (int i = 0; i < 8192; ++i) {
        const Uuid id = Uuid::new_v4();
        waiting.add(id, make_waiter(io, peer, 1));
        waiting.answered(peer, id);
    }
    EXPECT_FALSE(waiting.answered_lately(first));
    EXPECT_EQ(waiting.take_all().size(), 0u);
}

}  // namespace
}  // namespace velk::cluster
