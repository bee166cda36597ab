// A large build that needs more room than its connection has gives its turns back while it waits
// for it: what it waits for may be its own connection's unread answers, and the daemon's other
// builds must not wait on those too. Once it has the room it takes its turns again.
#include "daemon/rpc/answer_room.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

namespace velk::rpc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t M = 1u << 20;

TEST(AnswerRoom, ABuildWaitingForItsConnectionsRoomLetsOtherBuildsHaveTheTurn) {
    asio::io_context io;
    auto clients = MemoryBudget::make("clients", 100 * M);
    auto unread_one = MemoryBudget::make("connection", 16 * M, clients);
    auto other = MemoryBudget::make("connection", 16 * M, clients);
    auto daemon_turns = std::make_shared<AsyncSemaphore>(1);
    auto connection_turns = std::make_shared<AsyncSemaphore>(1);

    // Its first answer, 10 MiB, is not read yet; its second asks for 12 MiB more than its 4.
    unread_one->force_take(10 * M);
    std::optional<MemoryHold> unread(std::in_place, unread_one, 10 * M);
    AnswerTurns turns;
    turns.of_connection = connection_turns;
    turns.of_daemon = daemon_turns;
    AnswerRoom room;
    room.hold = MemoryHold(unread_one, 0);
    ASSERT_TRUE(room.hold.try_grow(4 * M));
    room.turns = &turns;

    std::optional<bool> grown;
    bool turns_again = false;
    std::optional<Clock::time_point> other_built, read_at;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            turns.connection = co_await connection_turns->acquire();
            turns.daemon = co_await daemon_turns->acquire();
            grown = co_await grow_answer_room(&room, 16 * M);
            turns_again = turns.connection.held() && turns.daemon.held();
            turns = AnswerTurns{};
        },
        asio::detached);
    // Another connection's build, which has room, asks for the daemon's turn meanwhile.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto turn = co_await daemon_turns->acquire();
            MemoryHold built(other, 0);
            EXPECT_TRUE(built.try_grow(8 * M));
            other_built = Clock::now();
        },
        asio::detached);
    // The first answer is read once the other build is done, or after a while all the same.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer t(io);
            for (const auto until = Clock::now() + 3s; !other_built && Clock::now() < until;) {
                t.expires_after(20ms);
                co_await t.async_wait(asio::use_awaitable);
            }
            read_at = Clock::now();
            unread.reset();
        },
        asio::detached);
    io.run_for(30s);

    ASSERT_TRUE(grown);
    EXPECT_TRUE(*grown);
    EXPECT_EQ(room.hold.bytes(), 16 * M);
    EXPECT_TRUE(turns_again) << "the build went on without its turns";
    ASSERT_TRUE(other_built) << "the other build never had the turn";
    ASSERT_TRUE(read_at);
    EXPECT_LT(*other_built, *read_at) << "the other build waited for the first connection's unread answer";
}

}  // namespace
}  // namespace velk::rpc
