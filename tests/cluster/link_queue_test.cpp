// A link's queue, closed when the link ends, says at once of each frame it still held that it
// never went out: an answer waiting on its receipt is then sent again on the next link.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "daemon/cluster/transport/link_queue.hpp"
#include "daemon/cluster/transport/send_class.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

PeerFrame frame_with(std::vector<std::optional<FrameFate>>& settled, std::size_t i) {
    return PeerFrame{false, "answer",
                     std::make_shared<FrameReceipt>([&settled, i](FrameFate fate) { settled[i] = fate; })};
}

TEST(LinkQueue, ClosingSettlesWhatItHeldAsUnwrittenAtOnce) {
    asio::io_context io;
    auto queue = std::make_shared<LinkQueue>(io.get_executor());
    // A full queue, and one more frame waiting for room.
    std::vector<std::optional<FrameFate>> settled(kPeerQueueCapacity + 1);
    for (std::size_t i = 0; i < kPeerQueueCapacity; ++i)
        ASSERT_EQ(queue->try_push(frame_with(settled, i), false), Enqueued::queued);
    std::optional<Enqueued> waited;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            waited = co_await queue->push_within(frame_with(settled, kPeerQueueCapacity), false, 30s);
        },
        asio::detached);
    io.run_for(50ms);
    ASSERT_FALSE(waited);

    queue->close();
    io.run_for(50ms);
    // The queue itself is still held (as a departed link holds it), yet nothing is left pending.
    EXPECT_TRUE(waited);
    for (std::size_t i = 0; i < settled.size(); ++i) EXPECT_EQ(settled[i], FrameFate::dropped) << i;
    EXPECT_EQ(queue->try_push(PeerFrame{}, false), Enqueued::closed);
}

// A link that gave way to another connection sends what it held and its writer ends; the old
// connection may linger for seconds before its close. A frame that reaches the queue after the
// writer ended is said at once never to have gone out: its request is then sent again, or its
// answer offered again, on the link that took over.
TEST(LinkQueue, AFrameQueuedAfterItsWriterEndedIsSettledAsUnwrittenAtOnce) {
    asio::io_context io;
    auto queue = std::make_shared<LinkQueue>(io.get_executor());
    std::vector<std::optional<FrameFate>> settled(3);
    ASSERT_EQ(queue->try_push(frame_with(settled, 0), false), Enqueued::queued);
    queue->finish();
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto next = co_await queue->next())
                if (next->receipt) next->receipt->settle(FrameFate::written);
            ended = true;
        },
        asio::detached);
    io.run_for(50ms);
    ASSERT_TRUE(ended);
    EXPECT_EQ(settled[0], FrameFate::written);

    EXPECT_EQ(queue->try_push(frame_with(settled, 1), false), Enqueued::queued);
    std::optional<Enqueued> waited;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { waited = co_await queue->push_within(frame_with(settled, 2), true, 30s); },
        asio::detached);
    io.restart();
    io.run_for(50ms);
    EXPECT_EQ(waited, Enqueued::queued);
    EXPECT_EQ(settled[1], FrameFate::dropped);
    EXPECT_EQ(settled[2], FrameFate::dropped);
}

// Other threads push while the link closes: whichever way each frame went (written, dropped by
// the close, or refused), its receipt is settled while the queue itself is still held, as a
// departed link holds it. Each round closes at another moment of the race.
enum class Push { at_once, within, waiting };

TEST(LinkQueue, AFramePushedWhileItClosesIsSettledAtOnce) {
    constexpr int kRounds = 400;
    const struct {
        const char* name;
        Push how;
        bool output;
    } cases[] = {
        {"try_push, main queue", Push::at_once, false},
        {"try_push, output queue", Push::at_once, true},
        {"push_within", Push::within, false},
        {"push_waiting", Push::waiting, true},
    };
    for (const auto& c : cases) {
        int unsettled_rounds = 0;
        for (int round = 0; round < kRounds; ++round) {
            asio::io_context writer_io;
            asio::io_context pusher_io;
            auto queue = std::make_shared<LinkQueue>(writer_io.get_executor());
            std::atomic<int> made = 0;
            std::atomic<int> settled = 0;
            auto frame = [&] {
                ++made;
                return PeerFrame{false, "answer", std::make_shared<FrameReceipt>([&](FrameFate) { ++settled; })};
            };
            asio::co_spawn(
                writer_io,
                [&]() -> asio::awaitable<void> {
                    while (auto next = co_await queue->next())
                        if (next->receipt) next->receipt->settle(FrameFate::written);
                },
                asio::detached);
            std::thread writer([&] { writer_io.run(); });
            std::thread pusher([&] {
                if (c.how == Push::at_once) {
                    while (queue->try_push(frame(), c.output) != Enqueued::closed) {
                    }
                    return;
                }
                asio::co_spawn(
                    pusher_io,
                    [&]() -> asio::awaitable<void> {
                        for (;;) {
                            if (c.how == Push::within) {
                                if (co_await queue->push_within(frame(), c.output, 30s) == Enqueued::closed) co_return;
                            } else if (!co_await queue->push_waiting(frame(), c.output)) {
                                co_return;
                            }
                        }
                    },
                    asio::detached);
                pusher_io.run();
            });
            while (made < 1 + round % 64) std::this_thread::yield();
            queue->close();
            pusher.join();
            writer.join();
            if (settled != made) ++unsettled_rounds;
        }
        EXPECT_EQ(unsettled_rounds, 0) << c.name << ": rounds of " << kRounds << " that left a receipt unsettled";
    }
}

}  // namespace
}  // namespace velk::cluster
