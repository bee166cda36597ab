// Session output relayed between nodes as this node keeps count of it: followers of one session
// of a peer share one subscription, a resuming follower joins only where it stands, output counts
// only from the subscription's owner, the streams served to a peer end with its link, and the
// subscriptions to a peer's sessions are held while it is away and asked again when it is back.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/node_parts.hpp"
#include "daemon/cluster/parts/relayed_output.hpp"
#include "daemon/cluster/parts/stream_stop.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;
using parts_test::id_of;

struct Follower {
    std::vector<std::uint64_t> seqs;
    bool refuse = false;
    OutputSink sink() {
        return [this](std::uint64_t seq, std::shared_ptr<const std::string>) {
            if (refuse) return false;
            seqs.push_back(seq);
            return true;
        };
    }
};

struct RelayedOutputTest : ::testing::Test {
    asio::io_context io;
    const Uuid self = id_of(1), owner = id_of(2), other = id_of(3);
    const Uuid session = id_of(4), subscriber = id_of(5);
    const Uuid first = id_of(6), second = id_of(7), third = id_of(8);
    RelayedOutput relay{self};
    Follower a, b, c;

    std::shared_ptr<RemoteSubscription> subscribe(std::uint64_t last_seq = 0) {
        auto sub = std::make_shared<RemoteSubscription>(owner, session, last_seq, first, a.sink());
        relay.open(subscriber, sub, first);
        return sub;
    }
    std::shared_ptr<StreamStop> stop() { return std::make_shared<StreamStop>(io.get_executor()); }
    static std::shared_ptr<const std::string> data() { return std::make_shared<const std::string>("x"); }
};

TEST_F(RelayedOutputTest, FollowersShareOneSubscriptionAndAResumingOneJoinsOnlyWhereItStands) {
    auto sub = subscribe(10);
    auto sink_b = b.sink(), sink_c = c.sink();
    EXPECT_FALSE(relay.join(owner, session, 9, second, sink_b)) << "behind the shared stream";
    EXPECT_TRUE(sink_b) << "the sink stays with the caller for a subscription of its own";
    EXPECT_FALSE(relay.join(owner, id_of(9), std::nullopt, second, sink_b)) << "another session";
    EXPECT_FALSE(relay.join(other, session, std::nullopt, second, sink_b)) << "another owner";
    EXPECT_TRUE(relay.join(owner, session, 10, second, sink_b));
    EXPECT_TRUE(relay.join(owner, session, std::nullopt, third, sink_c)) << "live only joins anywhere";
    EXPECT_EQ(relay.of_follower(third), sub);

    bool left = false;
    EXPECT_TRUE(sub->deliver(11, data(), left).empty());
    EXPECT_TRUE(left);
    for (auto* f : {&a, &b, &c}) EXPECT_EQ(f->seqs, std::vector<std::uint64_t>{11});
    // Where it stands has moved on.
    Follower d;
    auto sink_d = d.sink();
    EXPECT_FALSE(relay.join(owner, session, 10, id_of(9), sink_d));
    EXPECT_TRUE(relay.join(owner, session, 11, id_of(9), sink_d));
}

TEST_F(RelayedOutputTest, OutputCountsOnlyFromTheOwnerAndRefusingSinksAreNamed) {
    auto sub = subscribe();
    EXPECT_EQ(relay.subscription(owner, subscriber), sub);
    EXPECT_EQ(relay.subscription(other, subscriber), nullptr);
    EXPECT_EQ(relay.subscription(owner, id_of(9)), nullptr);

    auto sink_b = b.sink();
    relay.join(owner, session, std::nullopt, second, sink_b);
    a.refuse = true;
    bool left = false;
    EXPECT_EQ(sub->deliver(1, data(), left), std::vector<Uuid>{first});
    EXPECT_TRUE(left);
    b.refuse = true;
    EXPECT_EQ(sub->deliver(2, data(), left).size(), 2u);
    EXPECT_FALSE(left);
}

TEST_F(RelayedOutputTest, TheLastFollowerToLeaveEndsTheSubscription) {
    auto sub = subscribe();
    auto sink_b = b.sink();
    relay.join(owner, session, std::nullopt, second, sink_b);
    EXPECT_FALSE(relay.leave(first));
    EXPECT_FALSE(relay.leave(first)) << "left already";
    const auto ended = relay.leave(second);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->subscriber, subscriber);
    EXPECT_FALSE(ended->served_here);
    EXPECT_EQ(relay.subscription(owner, subscriber), nullptr);

    // A subscription to this node's own session is served here.
    RelayedOutput own(owner);
    own.open(subscriber, std::make_shared<RemoteSubscription>(owner, session, 0, first, a.sink()), first);
    const auto own_end = own.leave(first);
    ASSERT_TRUE(own_end);
    EXPECT_TRUE(own_end->served_here);

    // One that could not be sent is taken back.
    subscribe();
    relay.abandon(subscriber, first);
    EXPECT_EQ(relay.of_follower(first), nullptr);
}

TEST_F(RelayedOutputTest, ItsWaitersHearOnceThatTheStreamBegan) {
    auto sub = subscribe();
    auto waiter = std::make_shared<StartChannel>(io.get_executor(), 1);
    auto gone = std::make_shared<StartChannel>(io.get_executor(), 1);
    EXPECT_FALSE(sub->started_or_wait(waiter));
    EXPECT_FALSE(sub->started_or_wait(gone));
    sub->stop_waiting(gone);
    bool left = false;
    sub->deliver(1, data(), left);  // the first frame begins it
    sub->begin(asio::error::operation_aborted);
    int heard = 0;
    while (waiter->try_receive([&](boost::system::error_code ec) { EXPECT_FALSE(ec); })) ++heard;
    EXPECT_EQ(heard, 1);
    EXPECT_FALSE(gone->try_receive([](boost::system::error_code) {}));
    EXPECT_TRUE(sub->started_or_wait(waiter));
}

// The stream served here (this node leads) may fail before its follower's request asks whether
// it began: that follower must still hear the failure.
TEST_F(RelayedOutputTest, AFollowerWhoAsksAfterTheStartFailedHearsTheFailure) {
    auto sub = subscribe();
    sub->begin(asio::error::not_found);
    auto late = std::make_shared<StartChannel>(io.get_executor(), 1);
    EXPECT_FALSE(sub->started_or_wait(late));
    boost::system::error_code heard;
    EXPECT_TRUE(late->try_receive([&](boost::system::error_code ec) { heard = ec; }));
    EXPECT_EQ(heard, asio::error::not_found);
}

TEST_F(RelayedOutputTest, StreamsServedToAPeerEndWithItsLinkAndItsDepartureCountsThem) {
    const auto to_owner = stop(), to_owner_too = stop(), to_other = stop(), forgotten = stop();
    relay.serve(id_of(10), owner, to_owner);
    relay.serve(id_of(11), owner, to_owner_too);
    relay.serve(id_of(12), other, to_other);
    relay.serve(id_of(13), owner, forgotten);
    relay.forget_served(id_of(13));  // it ended of itself
    relay.stop_served(id_of(11));    // its subscriber ended it
    EXPECT_TRUE(to_owner_too->fired());

    relay.end_streams_served_to(owner);
    EXPECT_TRUE(to_owner->fired());
    EXPECT_FALSE(to_other->fired());
    EXPECT_FALSE(forgotten->fired());
    // Back on another link: what it was served here stays, and the count is reported once.
    auto sub = subscribe();
    EXPECT_EQ(relay.peer_departed(owner, true), 1u);
    EXPECT_EQ(relay.peer_departed(owner, true), 0u);
    EXPECT_EQ(relay.of_follower(first), sub);
    // Gone: its sessions' subscriptions are held for its return.
    EXPECT_EQ(relay.peer_departed(owner, false), 0u);
    EXPECT_EQ(relay.of_follower(first), sub);

    relay.stop();
    EXPECT_TRUE(to_other->fired());
}

// The owner back on a new link: each subscription asked on an earlier one is asked again there
// under a new id, from the last frame its followers got (or as first asked, when they got none),
// and what still comes under the old id counts no more.
TEST_F(RelayedOutputTest, ASubscriptionHeldThroughItsOwnersAbsenceIsAskedAgainOnItsNextLink) {
    auto sub = subscribe();
    sub->asked_on(1);
    auto live = std::make_shared<RemoteSubscription>(owner, id_of(9), std::nullopt, second, b.sink());
    live->asked_on(1);
    relay.open(id_of(10), live, second);
    auto elsewhere = std::make_shared<RemoteSubscription>(other, session, std::nullopt, third, c.sink());
    relay.open(id_of(11), elsewhere, third);
    bool left = false;
    sub->deliver(7, data(), left);
    relay.peer_departed(owner, false);

    EXPECT_TRUE(relay.resume(owner, 1).empty()) << "the link it was asked on";
    auto resumed = relay.resume(owner, 2);
    ASSERT_EQ(resumed.size(), 2u);
    std::sort(resumed.begin(), resumed.end(), [](const auto& x, const auto& y) { return x.was < y.was; });
    EXPECT_EQ(resumed[0].was, subscriber);
    EXPECT_EQ(resumed[0].session_id, session);
    EXPECT_EQ(resumed[0].from_seq, std::optional<std::uint64_t>(7));
    EXPECT_EQ(resumed[1].was, id_of(10));
    EXPECT_EQ(resumed[1].from_seq, std::nullopt) << "nothing came: live only, as first asked";
    for (const auto& r : resumed) {
        EXPECT_NE(r.subscriber, r.was);
        EXPECT_EQ(relay.subscription(owner, r.was), nullptr);
    }
    EXPECT_EQ(relay.subscription(owner, resumed[0].subscriber), sub);
    EXPECT_EQ(relay.of_follower(first), sub);
    EXPECT_EQ(relay.of_follower(second), live);
    EXPECT_TRUE(relay.resume(owner, 2).empty()) << "asked on that link already";
    EXPECT_EQ(relay.subscription(other, id_of(11)), elsewhere);
    // Its last follower ends it under the id it has now.
    const auto ended = relay.leave(first);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->subscriber, resumed[0].subscriber);
}

}  // namespace
}  // namespace velk::cluster
