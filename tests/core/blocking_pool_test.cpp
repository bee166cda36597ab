/*
 * Runs jobs on a BlockingPool and watches its thread count, its use as an Asio executor and the
 * lifetime of what a job holds. Gate keeps jobs blocked until a test lets them go, which forces
 * the pool to grow and later to shrink. Results come back through promises, futures and atomics,
 * and waits are bounded at 30 seconds so that a stuck pool fails a test instead of hanging that
 * wait.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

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
    // Guarded by mutex. The two counters are atomic because the tests poll them without taking it.
    bool open = false;
    std::atomic<int> inside{0};
    std::atomic<int> done{0};

    void pass() {
        // Counted before the wait, so `inside` tells how many threads are held here.
        ++inside;
        std::unique_lock lock(mutex);
        open_cv.wait(lock, [&] { return open; });
        ++done;
    }
    void let_go() {
        {
            std::lock_guard lock(mutex);
            // Stays true, so a job that starts only after this passes without waiting.
            open = true;
        }
        open_cv.notify_all();
    }
};

TEST(BlockingPool, StartsAThreadForEachJobThatFindsEveryOneTakenUpToItsBound) {
    BlockingPool pool(4);
    EXPECT_EQ(pool.threads(), 1u);
    Gate gate;
    // Six jobs against a bound of four: four block a thread each and two stay queued until
    // let_go() frees the threads.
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
    // The count falls back to one and not to zero: the first thread stays.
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
            // No lock is needed although the pool has two threads: a strand runs its handlers one
            // at a time, in the order they were posted.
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

// What a job holds, counted while it lives.
struct Held {
    // Copies and moved-from objects count as well. A leaked one leaves the number above 0 and one
    // destroyed twice takes it below, so only exact pairing brings it back to 0.
    static inline std::atomic<int> alive{0};
    Held() { ++alive; }
    Held(const Held&) { ++alive; }
    Held(Held&&) noexcept { ++alive; }
    ~Held() { --alive; }
};

// A coroutine's job, once a wait of `length` ended, or was cancelled (the co_await of the job
// then throws before the job starts).
asio::awaitable<int> job_after_wait(std::chrono::hours length, Lasting<std::atomic<bool>> waiting) {
    asio::steady_timer wait(co_await asio::this_coro::executor, length);
    *waiting = true;
    // as_tuple returns the cancellation as a value instead of throwing, so a cancelled coroutine
    // still builds the job and its Held before the next co_await throws.
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    auto job = [held = Held()] { return 42; };
    co_return co_await run_blocking(std::move(job));
}

// What a job holds is let go once, whether the job ran or never started.
TEST(BlockingPool, AJobIsLetGoOnceWhetherItRanOrNeverStarted) {
    BlockingPool pool(2);
    // The coroutine and the later emit share this strand, since a cancellation signal must not be
    // raised while the coroutine runs on another thread.
    auto strand = asio::make_strand(asio::any_io_executor(pool.get_executor()));
    std::atomic<bool> waiting{false};
    auto ran = asio::co_spawn(strand, job_after_wait(0h, waiting), asio::use_future);
    ASSERT_EQ(ran.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(ran.get(), 42);
    // Polled, because the result can arrive shortly before the last Held is destroyed on another
    // thread.
    EXPECT_TRUE(wait_until([] { return Held::alive.load() == 0; }, 30s)) << Held::alive.load();

    waiting = false;
    asio::cancellation_signal stop;
    auto cut = asio::co_spawn(strand, job_after_wait(1h, waiting),
                              asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    // The flag is set just before the wait begins, but the emit is posted to the strand and so can
    // run only once the coroutine has suspended in it.
    ASSERT_TRUE(wait_until([&] { return waiting.load(); }, 30s));
    asio::post(strand, [&] { stop.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(cut.wait_for(30s), std::future_status::ready);
    try {
        cut.get();
        ADD_FAILURE() << "the cancelled coroutine ran its job";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), asio::error::operation_aborted) << e.what();
    }
    EXPECT_TRUE(wait_until([] { return Held::alive.load() == 0; }, 30s)) << Held::alive.load();
}

}  // namespace
}  // namespace velk
