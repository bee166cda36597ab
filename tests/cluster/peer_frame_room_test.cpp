// A peer connection whose reads take room of a budget that is full but for what it keeps for its
// reads: the frame that has no room waits, unread past its first piece, and that wait is this
// end's own, not the far end's silence, so the link is not judged dead meanwhile. A ping that
// came before it is answered as it is read, and the frame is read whole, with its room, once room
// comes back. Nor does this end wait on the far end's next message meanwhile: the peer's silence
// by messages counts again only from the next read.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "daemon/cluster/transport/peer_socket.hpp"
#include "daemon/core/memory_budget.hpp"
#include "support/test_support.hpp"
#include "support/ws_test_client.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Scripted;
using test::WsTestClient;

TEST(PeerFrameRoom, AFrameWaitingForRoomIsNoSilenceAndThePingBeforeItIsAnswered) {
    constexpr std::size_t kBudget = 1u << 20;
    constexpr std::size_t kFrame = 512u << 10;
    constexpr std::size_t kReadFloor = 64u << 10;
    auto peer = MemoryBudget::make("peer", kBudget);
    // As a link reads: a piece's worth of the peer's budget kept for its reads, the rest full.
    auto budget = MemoryBudget::make_reserved("reads", kBudget, kReadFloor, peer);
    peer->force_take(kBudget - kReadFloor);
    std::optional<MemoryHold> blocker(std::in_place, peer, kBudget - kReadFloor);

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto tls = make_peer_tls(std::nullopt, std::nullopt);
    std::mutex mutex;
    std::shared_ptr<PeerSocket> accepted;
    std::optional<PeerFrame> got;
    auto listener = start_peer_listener(
        io.get_executor(), "127.0.0.1", 0,
        [&](std::shared_ptr<PeerSocket> s) -> asio::awaitable<void> {
            if (!co_await s->read()) co_return;  // the hello
            s->set_read_limit(4u << 20);
            s->reserve_reads_from(budget);
            {
                std::lock_guard lock(mutex);
                accepted = s;
            }
            auto frame = co_await s->read();
            {
                std::lock_guard lock(mutex);
                got = std::move(frame);
            }
            // Read on to the connection's end, as a link does.
            try {
                while (co_await s->read()) {
                }
            } catch (const std::exception&) {
            }
        },
        tls);
    std::thread runner([&] { io.run(); });
    const auto socket = [&] {
        std::lock_guard lock(mutex);
        return accepted;
    };
    const auto frame_read = [&] {
        std::lock_guard lock(mutex);
        return got.has_value();
    };

    WsTestClient far(peer_listener_port(*listener), Scripted{"/peer"});
    far.send_text("hello");
    ASSERT_TRUE(test::wait_until([&] { return socket() != nullptr; }, 10s));
    // Two pongs close together: the far end beats, and this end judges its silence.
    far.send_pong();
    far.send_pong();
    ASSERT_TRUE(test::wait_until([&] { return socket()->beats(); }, 10s));
    ASSERT_TRUE(test::wait_until([&] { return socket()->silent_for() && *socket()->silent_for() > 200ms; }, 10s))
        << "an idle read is not counted as silence";

    far.send_ping();
    far.read(500ms);  // reads the pong that answers it
    EXPECT_EQ(far.pongs_received(), 1);
    far.send_binary(std::string(kFrame, 'x'));
    // The reader waits for room: not counted as silence, however long it waits.
    ASSERT_TRUE(test::wait_until([&] { return !socket()->silent_for(); }, 10s));
    const auto until = std::chrono::steady_clock::now() + 2s;
    std::chrono::steady_clock::duration loudest{0};
    while (std::chrono::steady_clock::now() < until) {
        if (const auto silent = socket()->silent_for(); silent && *silent > loudest) loudest = *silent;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(loudest, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(loudest).count()
                           << " ms of a wait for room counted as the far end's silence";
    EXPECT_FALSE(socket()->waiting_since()) << "a read held back for room counted as waiting on the far end";
    EXPECT_FALSE(frame_read()) << "a frame was read before there was room for it";

    const auto freed = std::chrono::steady_clock::now();
    blocker.reset();
    ASSERT_TRUE(test::wait_until(frame_read, 10s));
    // The next read waits on the far end from when it began, after the held-back one.
    ASSERT_TRUE(test::wait_until([&] { return socket()->waiting_since().has_value(); }, 10s));
    EXPECT_GE(*socket()->waiting_since(), freed);
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data.size(), kFrame);
        ASSERT_TRUE(got->room);
        EXPECT_GE(got->room->bytes(), kFrame);
    }
    EXPECT_GE(budget->used(), kFrame) << "the frame's room went before the frame";

    far.close();
    {
        std::lock_guard lock(mutex);
        got.reset();
    }
    if (auto s = socket()) s->abort();
    stop_peer_listener(listener);
    work.reset();
    io.stop();
    runner.join();
}

}  // namespace
}  // namespace velk::cluster
