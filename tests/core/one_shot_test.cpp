// OneShot: every wait ends once it fired, whichever thread fires and whenever the wait began,
// also on a context run by several threads (where a wake-up may come before the wait starts).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <thread>

#include "daemon/core/one_shot.hpp"
#include "support/test_support.hpp"

namespace velk {
namespace {

namespace asio = boost::asio;

TEST(OneShot, EveryWaitEndsOnceFiredFromAnotherThread) {
    asio::thread_pool pool(4);
    constexpr int kRounds = 300;
    std::atomic<int> woken{0};
    for (int round = 0; round < kRounds; ++round) {
        auto shot = std::make_shared<OneShot>();
        for (int w = 0; w < 3; ++w)
            asio::co_spawn(
                pool,
                [shot, &woken]() -> asio::awaitable<void> {
                    co_await shot->wait();
                    ++woken;
                },
                asio::detached);
        std::thread([shot] { shot->fire(); }).join();
    }
    EXPECT_TRUE(test::wait_until([&] { return woken.load() == 3 * kRounds; }, std::chrono::seconds(60)))
        << woken.load();
    // A wait that begins after the shot completes at once.
    auto late = std::make_shared<OneShot>();
    late->fire();
    late->fire();
    std::atomic<bool> done{false};
    asio::co_spawn(
        pool,
        [late, &done]() -> asio::awaitable<void> {
            co_await late->wait();
            done = true;
        },
        asio::detached);
    EXPECT_TRUE(test::wait_until([&] { return done.load(); }, std::chrono::seconds(10)));
    pool.join();
}

}  // namespace
}  // namespace velk
