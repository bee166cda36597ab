#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "daemon/core/blocking_pool.hpp"
#include "daemon/core/runtime.hpp"
#include "support/test_support.hpp"

namespace velk {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::wait_until;

// Jobs that wait until they are let go.
struct Gate {
    std::mutex mutex;
    std::condition_variable open_cv;
    bool open = false;
    std::atomic<int> inside{0};
    std::atomic<int> done{0};

    void pass() {
        ++inside;
        std::unique_lock lock(mutex);
        open_cv.wait(lock, [&] { return open; });
        ++done;
    }
    void let_go() {
        {
            std::lock_guard lock(mutex);
            open = true;
        }
        open_cv.notify_all();
    }
};

TEST(BlockingPool, StartsAThreadForEachJobThatFindsEveryOneTakenUpToItsBound) {
    BlockingPool pool(4);
    EXPECT_EQ(pool.threads(), 1u);
    Gate gate;
    for (int i = 0; i < 6; ++i) asio::post(pool.get_executor(), [&] { gate.pass(); });
    EXPECT_TRUE(wait_until([&] { return gate.inside.load() == 4; }, 30s));
    EXPECT_EQ(pool.threads(), 4u);
    gate.let_go();
    EXPECT_TRUE(wait_until([&] { return gate.done.load() == 6; }, 30s));
}

TEST(BlockingPool, ThreadsBeyondTheFirstEndOnceTheyHaveHadNothingToDo) {
    BlockingPool pool(3);
    Gate gate;
    for (int i = 0; i < 3; ++i) asio::post(pool.get_executor(), [&] { gate.pass(); });
    ASSERT_TRUE(wait_until([&] { return pool.threads() == 3u && gate.inside.load() == 3; }, 30s));
    gate.let_go();
    EXPECT_TRUE(wait_until([&] { return pool.threads() == 1u; }, 30s));
    // And the one left still serves, as does a thread started again.
    std::promise<void> ran;
    asio::post(pool.get_executor(), [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
}

TEST(BlockingPool, ServesTimersStrandsAndCoroutines) {
    BlockingPool pool(2);
    std::promise<void> fired;
    asio::steady_timer timer(pool.get_executor(), 5ms);
    timer.async_wait([&](const boost::system::error_code&) { fired.set_value(); });
    EXPECT_EQ(fired.get_future().wait_for(30s), std::future_status::ready);

    auto strand = asio::make_strand(pool.get_executor());
    std::vector<int> order;
    std::promise<void> last;
    for (int i = 0; i < 100; ++i)
        asio::post(strand, [&, i] {
            order.push_back(i);
            if (i == 99) last.set_value();
        });
    ASSERT_EQ(last.get_future().wait_for(30s), std::future_status::ready);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);

    auto task = []() -> asio::awaitable<int> {
        auto job = [] { return 42; };
        co_return co_await run_blocking(std::move(job));
    };
    auto result = asio::co_spawn(asio::any_io_executor(pool.get_executor()), task(), asio::use_future);
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(result.get(), 42);
}

}  // namespace
}  // namespace velk
