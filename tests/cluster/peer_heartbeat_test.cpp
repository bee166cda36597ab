// Two ends of a real peer connection on loopback. One end stops reading (its daemon is busy)
// while it still beats; the other end's writer then waits for room, and its read must go on
// hearing the heartbeats: a busy peer is not a silent one, and its link is not judged dead.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "daemon/cluster/transport/peer_socket.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

TEST(PeerHeartbeat, AFarEndThatStopsReadingIsStillHeardWhileThisEndWaitsToWrite) {
    asio::io_context io;
    auto tls = make_peer_tls(std::nullopt, std::nullopt);
    std::shared_ptr<PeerSocket> busy;  // the accepted end, which reads only the first message
    auto listener = start_peer_listener(
        io.get_executor(), "127.0.0.1", 0,
        [&](std::shared_ptr<PeerSocket> s) -> asio::awaitable<void> {
            auto hello = co_await s->read();
            busy = std::move(s);
        },
        tls);
    std::shared_ptr<PeerSocket> sender;
    bool done = false;
    std::optional<Clock::duration> loudest_silence;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            const std::string addr = "127.0.0.1:" + std::to_string(peer_listener_port(*listener));
            sender = co_await dial_peer(io.get_executor(), addr, *tls);
            PeerFrame hello{false, "hello"};
            co_await sender->write(std::move(hello));
            while (!busy) co_await pause(10ms);
            // The sender reads all along and writes more than the connection holds; the busy end
            // beats twice a second and reads nothing.
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    try {
                        for (;;) {
                            auto frame = co_await sender->read();
                            if (!frame) break;
                        }
                    } catch (const std::exception&) {
                    }
                },
                asio::detached);
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    const std::string block(1 << 20, 'x');
                    try {
                        while (!done) {
                            PeerFrame frame{false, block};
                            co_await sender->write(std::move(frame));
                        }
                    } catch (const std::exception&) {
                    }
                },
                asio::detached);
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    try {
                        while (!done) {
                            co_await busy->heartbeat(1s);
                            co_await pause(500ms);
                        }
                    } catch (const std::exception&) {
                    }
                },
                asio::detached);
            // Past the time the buffers take to fill, the sender's read hears the busy end throughout.
            co_await pause(1500ms);
            for (const auto until = Clock::now() + 5s; Clock::now() < until;) {
                if (auto silent = sender->silent_for(); silent && (!loudest_silence || *silent > *loudest_silence))
                    loudest_silence = silent;
                co_await pause(50ms);
            }
            done = true;
            sender->abort();
            busy->abort();
            stop_peer_listener(listener);
            co_await pause(100ms);
            io.stop();
        },
        asio::detached);
    io.run_for(30s);
    ASSERT_TRUE(done);
    ASSERT_TRUE(loudest_silence) << "the sender's read never waited";
    EXPECT_LT(*loudest_silence, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(*loudest_silence).count()
                                    << " ms without a sign of the busy end";
}

}  // namespace
}  // namespace velk::cluster
