// A link's queue, closed when the link ends, says at once of each frame it still held that it
// never went out: an answer waiting on its receipt is then sent again on the next link.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "daemon/cluster/link_queue.hpp"
#include "daemon/cluster/send_class.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

PeerFrame frame_with(std::vector<std::optional<FrameFate>>& settled, std::size_t i) {
    return PeerFrame{false, "answer", std::make_shared<FrameReceipt>([&settled, i](FrameFate fate) { settled[i] = fate; })};
}

TEST(LinkQueue, ClosingSettlesWhatItHeldAsUnwrittenAtOnce) {
    asio::io_context io;
    auto queue = std::make_shared<LinkQueue>(io.get_executor());
    // A full queue, and one more frame waiting for room.
    std::vector<std::optional<FrameFate>> settled(kPeerQueueCapacity + 1);
    for (std::size_t i = 0; i < kPeerQueueCapacity; ++i) ASSERT_EQ(queue->try_push(frame_with(settled, i), false), Enqueued::queued);
    std::optional<Enqueued> waited;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        waited = co_await queue->push_within(frame_with(settled, kPeerQueueCapacity), false, 30s);
    }, asio::detached);
    io.run_for(50ms);
    ASSERT_FALSE(waited);

    queue->close();
    io.run_for(50ms);
    // The queue itself is still held (as a departed link holds it), yet nothing is left pending.
    EXPECT_TRUE(waited);
    for (std::size_t i = 0; i < settled.size(); ++i) EXPECT_EQ(settled[i], FrameFate::dropped) << i;
    EXPECT_EQ(queue->try_push(PeerFrame{}, false), Enqueued::closed);
}

}  // namespace
}  // namespace velk::cluster
