// Asking every peer at once: the askings end with the request that made them.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <memory>

#include "daemon/core/cluster_link.hpp"
#include "daemon/rpc/peer_fan_out.hpp"
#include "support/fake_cluster_link.hpp"
#include "wire/state_mutation.hpp"

namespace velk::rpc {
namespace {

namespace asio = boost::asio;

// Peers that never answer: each read waits until it is cancelled.
class SilentPeers final : public ClusterLink {
public:
    std::vector<Uuid> peers{Uuid::new_v4(), Uuid::new_v4(), Uuid::new_v4()};
    std::atomic<int> asked{0};
    std::atomic<int> given_up{0};

    bool is_clustered() const override { return true; }
    bool keeps_replicated_state() const override { return true; }
    std::optional<Uuid> own_node_id() const override { return own_; }
    Uuid node_id() const override { return own_; }
    std::optional<Uuid> leader_id() const override { return own_; }
    std::vector<Uuid> connected_peers() const override { return peers; }
    // Counts the asking, then waits for good; only cancellation moves it on to the second count
    // and the throw.
    asio::awaitable<std::string> forward_request(Uuid, std::string, std::chrono::milliseconds) override {
        ++asked;
        // An expiry at the end of the clock's range means the timer does not fire during the test.
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        // as_tuple hands the cancellation back as a value. With plain use_awaitable the wait would
        // throw and the count below would be skipped.
        co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
        ++given_up;
        throw std::runtime_error("given up");
    }
    std::optional<wire::StateMutation> settled(const wire::StateMutation&) const override { return std::nullopt; }
    asio::awaitable<void> apply_and_gossip_mutation(wire::StateMutation) override { co_return; }

private:
    Uuid own_ = Uuid::new_v4();
};

TEST(PeerFanOut, ACancelledRequestCancelsItsAskings) {
    asio::io_context context;
    auto cluster = std::make_shared<SilentPeers>();
    asio::cancellation_signal cancel;
    bool ended = false;
    // The slot is bound to the completion handler, which is how an emit on the signal reaches the
    // spawned coroutine.
    asio::co_spawn(context, ask_peers(cluster, cluster->peers, "{}"),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, auto) { ended = true; }));
    while (cluster->asked.load() < 3) context.run_one();
    // Sent only once all three askings are waiting, so that each has something to cancel and the
    // count of 3 is meaningful. Terminal is the type a spawned coroutine reacts to by default.
    cancel.emit(asio::cancellation_type::terminal);
    // Each asking ends: nothing of the request waits on a peer once the request has gone.
    context.run_for(std::chrono::seconds(30));
    EXPECT_TRUE(ended);
    EXPECT_EQ(cluster->given_up, 3);
    // The context stopped because it ran out of work, not because the 30 seconds passed: a wait
    // left behind would have kept it running until then.
    EXPECT_TRUE(context.stopped());
}

TEST(PeerFanOut, AnswersComeInThePeersOrder) {
    asio::io_context context;
    auto cluster = std::make_shared<test::FakeClusterLink>();
    std::vector<Uuid> peers{Uuid::new_v4(), Uuid::new_v4(), Uuid::new_v4()};
    cluster->answer = [&](const test::FakeClusterLink::Call& call) {
        // The middle peer fails, so a result that skipped failures would shift the third answer
        // into its place.
        if (call.target == peers[1]) throw std::runtime_error("link dropped");
        return "[\"" + call.target.to_string() + "\"]";
    };
    auto asked = asio::co_spawn(context, ask_peers(cluster, peers, "{}"), asio::use_future);
    context.run();
    // run() has returned with no work left, so the future is ready and get() does not block.
    const auto answers = asked.get();
    ASSERT_EQ(answers.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(answers[i].peer, peers[i]);
    EXPECT_EQ(answers[0].payload, "[\"" + peers[0].to_string() + "\"]");
    // A failed asking keeps its position, with no payload and the exception's text as its error;
    // the other answers are unaffected.
    EXPECT_FALSE(answers[1].payload);
    EXPECT_EQ(answers[1].error, "link dropped");
    EXPECT_EQ(answers[2].payload, "[\"" + peers[2].to_string() + "\"]");
}

}  // namespace
}  // namespace velk::rpc
