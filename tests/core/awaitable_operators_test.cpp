// The awaitable operators on a context run by several threads, as the daemon's main and control
// runtimes are: operands that become ready at once and go on with further steps while the
// decided group cancels them.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <exception>
#include <stdexcept>
#include <thread>
#include <vector>

#include "daemon/core/awaitable_operators.hpp"

namespace velk {
namespace {

namespace asio = boost::asio;

// Two waits that are due at once; `fail` throws after them.
asio::awaitable<int> steps(int value, bool fail = false) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 2; ++i) {
        timer.expires_after(std::chrono::microseconds(0));
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (fail) throw std::runtime_error("failed");
    co_return value;
}

// Runs `racer` on `context` by 64 coroutines at once, on 8 threads; true once all of them ended.
template <typename Racer>
bool run_racers(Racer racer) {
    asio::io_context context;
    constexpr int kRacers = 64;
    std::atomic<int> finished{0};
    for (int r = 0; r < kRacers; ++r)
        asio::co_spawn(
            context,
            [&]() -> asio::awaitable<void> {
                co_await racer();
                ++finished;
            },
            asio::detached);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back([&] { context.run(); });
    for (auto& t : threads) t.join();
    return finished.load() == kRacers;
}

constexpr int kRounds = 300;

TEST(AwaitableOperators, OperandsReadyAtOnceOnAContextOfSeveralThreads) {
    using namespace awaitable_operators;
    std::atomic<int> wrong{0};
    EXPECT_TRUE(run_racers([&]() -> asio::awaitable<void> {
        for (int i = 0; i < kRounds; ++i) {
            auto first = co_await (steps(1) || steps(2));
            if (first.index() == 0 ? std::get<0>(first) != 1 : std::get<1>(first) != 2) ++wrong;
            try {
                co_await (steps(1, true) && steps(2));
                ++wrong;
            } catch (const std::exception&) {
                // its own failure, or with the other's cancellation as well
            }
        }
    }));
    EXPECT_EQ(wrong.load(), 0);
}

// Work handed to an executor of several threads, cancelled by its caller's group meanwhile.
TEST(AwaitableOperators, WorkRunElsewhereIsCancelledBetweenItsSteps) {
    using namespace awaitable_operators;
    EXPECT_TRUE(run_racers([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < kRounds; ++i) co_await (awaitable_group::on_strand_of(ex, steps(1)) || steps(2));
    }));
}

}  // namespace
}  // namespace velk
