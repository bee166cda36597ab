#include "daemon/sessions/history_snapshots.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/run_awaitable.hpp"

namespace velk::sessions {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A build of `count` lines of 1000 bytes, generation `generation`, that takes `takes` and counts itself.
HistorySnapshots::Build counted_build(int& builds, std::size_t count, std::uint64_t generation,
                                      std::chrono::milliseconds takes = 0ms) {
    return [&builds, count, generation, takes](std::shared_ptr<MemoryHold>) -> asio::awaitable<Snapshot> {
        ++builds;
        if (takes > 0ms) {
            asio::steady_timer t(co_await asio::this_coro::executor, takes);
            co_await t.async_wait(asio::use_awaitable);
        }
        co_return Snapshot{std::make_shared<const std::vector<std::string>>(count, std::string(1000, 'x')), generation,
                           80};
    };
}

TEST(HistorySnapshots, RequestsThatComeWhileOneIsBuiltTakeItsResult) {
    asio::io_context io;
    auto budget = MemoryBudget::make("history", 64 << 20);
    auto snapshots = std::make_shared<HistorySnapshots>(budget, 2);
    const auto id = Uuid::new_v4();
    int builds = 0;
    std::vector<std::optional<Snapshot>> got(5);
    for (auto& slot : got)
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                slot = co_await snapshots->get(id, 80, 7, 1 << 20, counted_build(builds, 10, 7, 50ms));
            },
            asio::detached);
    io.run();
    EXPECT_EQ(builds, 1);
    for (const auto& s : got) {
        ASSERT_TRUE(s);
        EXPECT_EQ(s->lines, got.front()->lines);
    }
    // Kept, it holds what its lines take, and goes back once nothing holds it.
    EXPECT_EQ(snapshots->kept(), 1u);
    EXPECT_GE(budget->used(), 10000u);
    EXPECT_LT(budget->used(), 1u << 20);
}

TEST(HistorySnapshots, AKeptOneAnswersItsGenerationAndAFreshOneAnyOther) {
    asio::io_context io;
    auto snapshots = std::make_shared<HistorySnapshots>(MemoryBudget::make("history", 64 << 20), 2);
    const auto id = Uuid::new_v4();
    int builds = 0;
    auto ask = [&](std::uint64_t generation, std::uint16_t cols) {
        return test::run_awaitable(io, snapshots->get(id, cols, generation, 1024, counted_build(builds, 1, 3)));
    };
    EXPECT_EQ(ask(3, 80)->generation, 3u);
    EXPECT_EQ(ask(3, 80)->generation, 3u);
    EXPECT_EQ(ask(0, 80)->generation, 3u);  // built a moment ago: the session as it is
    EXPECT_EQ(builds, 1);
    ask(3, 120);  // another width is another snapshot
    EXPECT_EQ(builds, 2);
}

TEST(HistorySnapshots, ABuildTakesItsRoomFromKeptOnesOrIsRefusedWithoutIt) {
    asio::io_context io;
    auto budget = MemoryBudget::make("history", 100000);
    auto snapshots = std::make_shared<HistorySnapshots>(budget, 2, 100ms);
    int builds = 0;
    const auto a = Uuid::new_v4(), b = Uuid::new_v4(), c = Uuid::new_v4();
    ASSERT_TRUE(test::run_awaitable(io, snapshots->get(a, 80, 1, 60000, counted_build(builds, 60, 1))));
    // A's 60 kB leave no room for B's 60: A goes.
    auto bs = test::run_awaitable(io, snapshots->get(b, 80, 1, 60000, counted_build(builds, 60, 1)));
    ASSERT_TRUE(bs);
    EXPECT_EQ(snapshots->kept(), 1u);
    // With B still read (its lines held), C finds no room and is refused after the wait.
    auto cs = test::run_awaitable(io, snapshots->get(c, 80, 1, 60000, counted_build(builds, 60, 1)));
    EXPECT_FALSE(cs);
    EXPECT_EQ(builds, 2);
    bs.reset();
    EXPECT_TRUE(test::run_awaitable(io, snapshots->get(c, 80, 1, 60000, counted_build(builds, 60, 1))));
    EXPECT_LE(budget->used(), 100000u);
}

}  // namespace
}  // namespace velk::sessions
