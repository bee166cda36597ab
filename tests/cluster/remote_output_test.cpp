// Session output followed across the cluster, over the real relay and link table with sends the
// test keeps: followers of one session share one subscription on its owner, which the last one's
// leave ends; a follower hears whether the owner began its stream; what an owner's earlier link
// carried is asked again on its next one from where the followers stand; a stream served to a
// peer, or to this node itself as the leader, reaches its subscriber and always lets the link
// that waits for its start read on.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cluster/node_parts.hpp"
#include "daemon/cluster/node/link_table.hpp"
#include "daemon/cluster/node/remote_output.hpp"
#include "daemon/cluster/parts/relayed_output.hpp"
#include "daemon/cluster/parts/stream_stop.hpp"
#include "daemon/core/task_scope.hpp"
#include "replication/cluster_state.hpp"
#include "support/run_awaitable.hpp"
#include "util/error.hpp"
#include "wire/messages.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;
namespace pm = wire::peer_message;
using namespace std::chrono_literals;
using parts_test::id_of;
using parts_test::make_link;

struct FollowSent {
    Uuid peer;
    wire::PeerMessage message;
};

struct RemoteOutputTest : ::testing::Test {
    asio::io_context io;
    const Uuid self = id_of(1), owner = id_of(2), session = id_of(9);
    std::atomic<bool> stopped{false};
    RelayedOutput relay{self};
    WaitingRequests waiting;
    LinkTable table{self, stopped, relay, waiting};
    replication::ClusterState state{self};
    TaskScope tasks;
    std::vector<FollowSent> sent;
    std::vector<wire::PeerMessage> broadcasts;
    std::vector<pm::SessionOutput> outputs;
    std::vector<std::string> asked;
    // The owner's answer to what a follower asks behind its subscription; none: the ask fails.
    std::optional<std::string> answer = "[]";
    // What a stream served here does with its sink.
    std::function<asio::awaitable<void>(OutputRelay)> streamed = [](OutputRelay) -> asio::awaitable<void> {
        co_return;
    };
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    RemoteOutput output{
        self, RemoteOutput::Parts{relay, table, state, tasks, stopped, io.get_executor()},
        RemoteOutput::Hooks{
            [this] { return std::shared_ptr<const void>(alive); },
            [this](const Uuid& peer, const wire::PeerMessage& message) {
                if (!table.is_linked(peer)) return false;
                sent.push_back({peer, message});
                return true;
            },
            [this](const wire::PeerMessage& message) { broadcasts.push_back(message); },
            [this](Uuid peer, wire::PeerMessage message) -> asio::awaitable<void> {
                sent.push_back({peer, std::move(message)});
                co_return;
            },
            [this](Uuid, pm::SessionOutput out) -> asio::awaitable<bool> {
                outputs.push_back(std::move(out));
                co_return true;
            },
            [this](Uuid, std::string payload, std::chrono::milliseconds) -> asio::awaitable<std::string> {
                asked.push_back(payload);
                if (!answer) throw Error("peer not connected");
                co_return *answer;
            },
            [this](Uuid, std::optional<std::uint64_t>, OutputRelay sink) { return streamed(std::move(sink)); }}};

    void SetUp() override { ASSERT_TRUE(table.add(make_link(io, owner, 1)).registered); }
    void TearDown() override {
        stopped = true;
        relay.stop();
        tasks.close();
        EXPECT_TRUE(run_until([&] { return tasks.running() == 0; }));
    }
    bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
        return test::run_until(io, done, limit, 20ms);
    }
    // Whether the follower's stream has begun, as a client waiting on it learns.
    std::optional<bool> started(const Uuid& follower) {
        std::optional<bool> out;
        asio::co_spawn(io, output.started(follower), [&](std::exception_ptr, bool begun) { out = begun; });
        run_until([&] { return out.has_value(); });
        return out;
    }
    std::vector<const pm::SubscribeOutput*> subscriptions_sent() const {
        std::vector<const pm::SubscribeOutput*> out;
        for (const auto& s : sent)
            if (const auto* sub = s.message.get_if<pm::SubscribeOutput>()) out.push_back(sub);
        return out;
    }
};

struct FollowerGot {
    std::vector<std::pair<std::uint64_t, std::string>> frames;
    OutputSink sink() {
        return [this](std::uint64_t seq, std::shared_ptr<const std::string> data) {
            frames.emplace_back(seq, *data);
            return true;
        };
    }
};

TEST_F(RemoteOutputTest, FollowersOfOneSessionShareOneSubscriptionThatTheLastLeaveEnds) {
    FollowerGot first, second;
    const auto a = output.follow(owner, session, std::nullopt, first.sink());
    const auto b = output.follow(owner, session, std::nullopt, second.sink());
    EXPECT_NE(a, b);
    const auto subs = subscriptions_sent();
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0]->session_id, session);

    pm::SessionOutput chunk{subs[0]->subscriber_id, 3, "abc"};
    EXPECT_TRUE(output.deliver(owner, chunk));
    using Frames = std::vector<std::pair<std::uint64_t, std::string>>;
    EXPECT_EQ(first.frames, (Frames{{3, "abc"}}));
    EXPECT_EQ(second.frames, (Frames{{3, "abc"}}));
    // Another peer's frame under the same id is no frame of this subscription.
    pm::SessionOutput stray{subs[0]->subscriber_id, 4, "x"};
    EXPECT_FALSE(output.deliver(id_of(3), stray));

    output.leave(a);
    EXPECT_TRUE(broadcasts.empty());
    output.leave(b);
    ASSERT_EQ(broadcasts.size(), 1u);
    ASSERT_NE(broadcasts[0].get_if<pm::UnsubscribeOutput>(), nullptr);
    EXPECT_EQ(broadcasts[0].get_if<pm::UnsubscribeOutput>()->subscriber_id, subs[0]->subscriber_id);
    pm::SessionOutput late{subs[0]->subscriber_id, 5, "late"};
    EXPECT_FALSE(output.deliver(owner, late));
}

TEST_F(RemoteOutputTest, AnOwnerNotLinkedIsRefusedAndKeepsNoSubscription) {
    const Uuid stranger = id_of(7);
    FollowerGot got;
    try {
        output.follow(stranger, session, std::nullopt, got.sink());
        FAIL() << "followed a session of a peer that is not linked";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "peer not connected: " + stranger.to_string());
    }
    // A later follower of the same session asks anew rather than joining what was abandoned.
    table.add(make_link(io, stranger, 5));
    output.follow(stranger, session, std::nullopt, got.sink());
    EXPECT_EQ(subscriptions_sent().size(), 1u);
}

TEST_F(RemoteOutputTest, AFollowerHearsWhetherTheOwnerBeganItsStream) {
    struct OutputCase {
        const char* what;
        bool empty_frame;  // the owner opens its stream with an empty frame
        std::optional<std::string> answer;
        bool begun;
    };
    const std::vector<OutputCase> cases{
        {"the owner's empty frame", true, R"([{"type":"error","message":"no such session"}])", true},
        {"the export asked behind it answered", false, "[]", false},
        {"the export refused: not the owner's", false, R"([{"type":"error","message":"no such session"}])", false},
        {"no answer to what was asked behind it", false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sent.clear();
        asked.clear();
        answer = c.answer;
        FollowerGot got;
        const auto follower = output.follow(owner, session, std::nullopt, got.sink());
        const auto subs = subscriptions_sent();
        ASSERT_EQ(subs.size(), 1u);
        if (c.empty_frame) {
            pm::SessionOutput opening{subs[0]->subscriber_id, 0, ""};
            EXPECT_TRUE(output.deliver(owner, opening));
            EXPECT_TRUE(got.frames.empty());
        }
        EXPECT_EQ(started(follower), c.begun);
        // The session is not known to be the owner's: what is asked is its export.
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_NE(asked[0].find("export_session"), std::string::npos) << asked[0];
        output.leave(follower);
    }
    EXPECT_EQ(started(Uuid::new_v4()), false);
}

TEST_F(RemoteOutputTest, TheOwnersNextLinkIsAskedAgainFromWhereTheFollowersStand) {
    FollowerGot live, resumed;
    const auto other = id_of(4);
    output.follow(owner, session, std::nullopt, live.sink());
    output.follow(owner, other, 10, resumed.sink());
    auto subs = subscriptions_sent();
    ASSERT_EQ(subs.size(), 2u);
    const auto live_id = subs[0]->subscriber_id, resumed_id = subs[1]->subscriber_id;
    pm::SessionOutput chunk{live_id, 7, "seven"};
    output.deliver(owner, chunk);

    // The same link: nothing to ask again.
    sent.clear();
    output.resume(owner);
    EXPECT_TRUE(sent.empty());

    table.forget(owner);
    ASSERT_TRUE(table.add(make_link(io, owner, 2)).registered);
    output.resume(owner);
    std::map<Uuid, std::pair<Uuid, std::optional<std::uint64_t>>> asked_again;  // was -> (new id, from)
    std::vector<Uuid> ended;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (const auto* gone = sent[i].message.get_if<pm::UnsubscribeOutput>()) {
            ended.push_back(gone->subscriber_id);
            ASSERT_LT(i + 1, sent.size());
            const auto* again = sent[i + 1].message.get_if<pm::SubscribeOutput>();
            ASSERT_NE(again, nullptr);
            asked_again[gone->subscriber_id] = {again->subscriber_id, again->from_seq};
        }
    }
    ASSERT_EQ(asked_again.size(), 2u);
    EXPECT_EQ(asked_again[live_id].second, std::optional<std::uint64_t>(7));
    EXPECT_EQ(asked_again[resumed_id].second, std::optional<std::uint64_t>(10));
    // Frames under the old id are not mixed into the stream asked anew.
    pm::SessionOutput old{live_id, 8, "old"};
    EXPECT_FALSE(output.deliver(owner, old));
    pm::SessionOutput fresh{asked_again[live_id].first, 8, "eight"};
    EXPECT_TRUE(output.deliver(owner, fresh));
    using Frames = std::vector<std::pair<std::uint64_t, std::string>>;
    EXPECT_EQ(live.frames, (Frames{{7, "seven"}, {8, "eight"}}));
}

TEST_F(RemoteOutputTest, AServedStreamReachesItsSubscriberAndTheLinkAlwaysReadsOn) {
    struct OutputCase {
        const char* what;
        bool linked;
        bool fails;
        std::size_t chunks;
        bool stopped = false;
    };
    const std::vector<OutputCase> cases{
        {"a linked peer", true, false, 1},
        {"a peer gone before it began", false, false, 0},
        {"a session this node does not run", true, true, 0},
        // Last: nothing more runs in the stopped node's tasks.
        {"a node that stopped", true, false, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        outputs.clear();
        const Uuid peer = c.linked ? owner : id_of(8);
        bool streamed_here = false;
        streamed = [&](OutputRelay sink) -> asio::awaitable<void> {
            streamed_here = true;
            if (c.fails) throw Error("session not found");
            sink.begun();
            co_await sink.chunk(1, "out");
        };
        if (c.stopped) tasks.close();
        const pm::SubscribeOutput request{Uuid::new_v4(), session, std::nullopt};
        auto begun = output.spawn_served(peer, request);
        bool reads_on = false;
        begun->channel.async_receive([&](boost::system::error_code) { reads_on = true; });
        ASSERT_TRUE(run_until([&] { return reads_on && tasks.running() == 0; }));
        EXPECT_EQ(streamed_here, c.linked && !c.stopped);
        ASSERT_EQ(outputs.size(), c.chunks);
        if (c.chunks) {
            EXPECT_EQ(outputs[0].subscriber_id, request.subscriber_id);
            EXPECT_EQ(outputs[0].data, "out");
        }
    }
}

// The owner unknown, this node leads: its own subscription is served here, with no link between,
// and its follower hears at once when the session runs nowhere here either.
TEST_F(RemoteOutputTest, ASubscriptionOfThisNodesOwnIsServedHere) {
    struct OutputCase {
        const char* what;
        bool runs_here;
    };
    for (const auto& c : {OutputCase{"the session runs here", true}, OutputCase{"it runs nowhere", false}}) {
        SCOPED_TRACE(c.what);
        streamed = [&](OutputRelay sink) -> asio::awaitable<void> {
            if (!c.runs_here) throw Error("session not found");
            sink.begun();
            co_await sink.chunk(4, "here");
        };
        FollowerGot got;
        const auto follower = output.follow(self, session, std::nullopt, got.sink());
        EXPECT_TRUE(sent.empty());
        ASSERT_TRUE(run_until([&] { return tasks.running() == 0; }));
        // Its start (or that it will not start) is told once the stream is over, not by the wait
        // for a start that never comes.
        const auto sub = relay.of_follower(follower);
        ASSERT_NE(sub, nullptr);
        auto waiter = std::make_shared<StartChannel>(io.get_executor(), 1);
        EXPECT_TRUE(sub->started_or_wait(waiter) || waiter->try_receive([](boost::system::error_code) {}));
        EXPECT_EQ(started(follower), c.runs_here);
        if (c.runs_here) {
            ASSERT_TRUE(run_until([&] { return !got.frames.empty(); }));
            EXPECT_EQ(got.frames[0], (std::pair<std::uint64_t, std::string>{4, "here"}));
        }
        output.leave(follower);
        EXPECT_TRUE(run_until([&] { return tasks.running() == 0; }));
        EXPECT_TRUE(outputs.empty());
        EXPECT_TRUE(asked.empty());
        EXPECT_TRUE(broadcasts.empty());
    }
}

}  // namespace
}  // namespace velk::cluster
