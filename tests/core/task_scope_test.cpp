// TaskScope's rules: a close cancels the loops and lets the requests finish, a join waits for
// both, nothing starts once closed, and a scope below another is part of it.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "daemon/core/one_shot.hpp"
#include "daemon/core/task_scope.hpp"
#include "support/test_support.hpp"

namespace velk {
namespace {

namespace asio = boost::asio;
using Work = TaskScope::Work;

// What a task did: began, ended of itself, ended by a cancellation.
struct Trace {
    std::atomic<int> began{0};
    std::atomic<int> finished{0};
    std::atomic<int> cancelled{0};
};

// Waits until `release` fires, or forever; notes how it ended.
asio::awaitable<void> wait_for(std::shared_ptr<OneShot> release, std::shared_ptr<Trace> trace) {
    ++trace->began;
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    std::optional<boost::system::error_code> ended;
    try {
        if (release) {
            co_await release->wait();
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) ended = asio::error::operation_aborted;
        } else {
            auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            ended = ec;
        }
    } catch (const boost::system::system_error& e) {
        // A cancellation that came before the wait began.
        ended = e.code();
    }
    if (ended && *ended == asio::error::operation_aborted)
        ++trace->cancelled;
    else
        ++trace->finished;
}

// Runs whatever is ready on `context` until nothing is.
void settle(asio::io_context& context) {
    context.restart();
    context.poll();
}

template <typename T>
T run_until_ready(asio::io_context& context, std::future<T>& result) {
    context.restart();
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) context.run_one();
    return result.get();
}

// Whether a join started now ends once `context` has settled.
bool joined(asio::io_context& context, TaskScope& scope) {
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(
        context,
        [&scope, done]() -> asio::awaitable<void> {
            co_await scope.join();
            *done = true;
        },
        asio::detached);
    settle(context);
    return *done;
}

TEST(TaskScope, CloseCancelsLoopsAndLetsRequestsFinish) {
    asio::io_context context;
    TaskScope scope;
    auto loop = std::make_shared<Trace>();
    auto request = std::make_shared<Trace>();
    auto release = std::make_shared<OneShot>();
    ASSERT_TRUE(scope.spawn(context.get_executor(), wait_for(nullptr, loop), Work::loop));
    ASSERT_TRUE(scope.spawn(context.get_executor(), wait_for(release, request), Work::request));
    settle(context);
    ASSERT_EQ(loop->began, 1);
    ASSERT_EQ(request->began, 1);
    EXPECT_EQ(scope.running(), 2u);
    EXPECT_FALSE(scope.closed());

    scope.close();
    EXPECT_TRUE(scope.closed());
    // The loop is cancelled at once; the request runs on, and the join waits for it.
    EXPECT_FALSE(joined(context, scope));
    EXPECT_EQ(loop->cancelled, 1);
    EXPECT_EQ(request->cancelled + request->finished, 0);
    EXPECT_EQ(scope.running(), 1u);

    release->fire();
    settle(context);
    EXPECT_EQ(request->finished, 1);
    EXPECT_EQ(request->cancelled, 0);
    EXPECT_EQ(scope.running(), 0u);
    EXPECT_TRUE(joined(context, scope));
}

// A scope nobody joined before its tasks' context went (a daemon's failed start): the frames the
// context drops count as ended, so the scope is not held for good by what it owned.
TEST(TaskScope, ATaskDroppedWithItsContextCountsAsEnded) {
    TaskScope scope;
    auto trace = std::make_shared<Trace>();
    {
        asio::io_context context;
        ASSERT_TRUE(scope.spawn(context.get_executor(), wait_for(nullptr, trace), Work::request));
        settle(context);
        ASSERT_EQ(trace->began, 1);
        scope.close();
        EXPECT_EQ(scope.running(), 1u);
    }
    EXPECT_EQ(trace->finished + trace->cancelled, 0);
    EXPECT_EQ(scope.running(), 0u);
    asio::io_context later;
    EXPECT_TRUE(joined(later, scope));
}

TEST(TaskScope, NothingStartsOnceClosed) {
    asio::io_context context;
    TaskScope scope;
    scope.close();
    auto trace = std::make_shared<Trace>();
    for (auto work : {Work::loop, Work::request})
        EXPECT_FALSE(scope.spawn(context.get_executor(), wait_for(nullptr, trace), work));
    settle(context);
    EXPECT_EQ(trace->began, 0);
    EXPECT_EQ(scope.running(), 0u);
    // Closed and empty: joined at once.
    EXPECT_TRUE(joined(context, scope));
}

TEST(TaskScope, AJoinBeforeTheCloseWaitsForIt) {
    asio::io_context context;
    TaskScope scope;
    auto trace = std::make_shared<Trace>();
    auto release = std::make_shared<OneShot>();
    ASSERT_TRUE(scope.spawn(context.get_executor(), wait_for(release, trace), Work::request));
    release->fire();
    settle(context);
    ASSERT_EQ(trace->finished, 1);
    // Nothing runs, but a scope still open may start more: not joined yet.
    EXPECT_FALSE(joined(context, scope));
    scope.close();
    settle(context);
    EXPECT_TRUE(joined(context, scope));
}

TEST(TaskScope, CancelEndsTheRequestsToo) {
    asio::io_context context;
    TaskScope scope;
    auto request = std::make_shared<Trace>();
    auto release = std::make_shared<OneShot>();
    ASSERT_TRUE(scope.spawn(context.get_executor(), wait_for(nullptr, request), Work::request));
    settle(context);
    scope.close();
    settle(context);
    EXPECT_EQ(request->cancelled, 0);
    scope.cancel();
    settle(context);
    EXPECT_EQ(request->cancelled, 1);
    EXPECT_TRUE(joined(context, scope));
}

TEST(TaskScope, AJoinWithALimitSaysWhetherEverythingEnded) {
    asio::io_context context;
    TaskScope scope;
    auto release = std::make_shared<OneShot>();
    ASSERT_TRUE(scope.spawn(context.get_executor(), wait_for(release, std::make_shared<Trace>()), Work::request));
    scope.close();
    auto first = asio::co_spawn(context, scope.join_for(std::chrono::milliseconds(1)), asio::use_future);
    EXPECT_FALSE(run_until_ready(context, first));
    release->fire();
    auto second = asio::co_spawn(context, scope.join_for(std::chrono::hours(1)), asio::use_future);
    EXPECT_TRUE(run_until_ready(context, second));
}

TEST(TaskScope, AScopeBelowIsPartOfItsParent) {
    asio::io_context context;
    TaskScope parent;
    auto request = std::make_shared<Trace>();
    auto loop = std::make_shared<Trace>();
    auto release = std::make_shared<OneShot>();
    {
        TaskScope owner(parent);
        ASSERT_TRUE(owner.spawn(context.get_executor(), wait_for(release, request), Work::request));
        ASSERT_TRUE(owner.spawn(context.get_executor(), wait_for(nullptr, loop), Work::loop));
        settle(context);
        EXPECT_EQ(parent.running(), 2u);
        // The owner goes: its loop with it, its request still the parent's.
    }
    settle(context);
    EXPECT_EQ(loop->cancelled, 1);
    EXPECT_EQ(request->cancelled + request->finished, 0);
    EXPECT_EQ(parent.running(), 1u);
    parent.close();
    EXPECT_FALSE(joined(context, parent));
    release->fire();
    settle(context);
    EXPECT_EQ(request->finished, 1);
    EXPECT_TRUE(joined(context, parent));
}

TEST(TaskScope, AParentsCloseReachesTheScopesBelow) {
    asio::io_context context;
    TaskScope parent;
    TaskScope owner(parent);
    auto loop = std::make_shared<Trace>();
    auto request = std::make_shared<Trace>();
    ASSERT_TRUE(owner.spawn(context.get_executor(), wait_for(nullptr, loop), Work::loop));
    ASSERT_TRUE(owner.spawn(context.get_executor(), wait_for(nullptr, request), Work::request));
    settle(context);
    parent.close();
    settle(context);
    EXPECT_TRUE(owner.closed());
    EXPECT_EQ(loop->cancelled, 1);
    EXPECT_EQ(request->cancelled, 0);
    EXPECT_FALSE(owner.spawn(context.get_executor(), wait_for(nullptr, loop), Work::loop));
    TaskScope late(parent);
    EXPECT_TRUE(late.closed());
    EXPECT_FALSE(late.spawn(context.get_executor(), wait_for(nullptr, loop), Work::request));
    parent.cancel();
    settle(context);
    EXPECT_EQ(request->cancelled, 1);
    EXPECT_EQ(loop->began, 1);
    EXPECT_TRUE(joined(context, parent));
}

asio::awaitable<void> count(std::atomic<int>* ran) {
    ++*ran;
    co_return;
}

asio::awaitable<void> count_and_spawn(TaskScope* scope, asio::any_io_executor ex, std::atomic<int>* ran) {
    ++*ran;
    scope->spawn(ex, count(ran), Work::request);
    co_return;
}

TEST(TaskScope, ATaskThatEndsAtOnceOrSpawnsMoreFromItsOwnLoop) {
    asio::io_context context;
    TaskScope scope;
    std::atomic<int> ran{0};
    auto ex = context.get_executor();
    // Spawned from inside the context, where the task may run within the spawn.
    asio::co_spawn(
        context,
        [&scope, &ran, ex]() -> asio::awaitable<void> {
            for (int i = 0; i < 3; ++i) scope.spawn(ex, count_and_spawn(&scope, ex, &ran));
            co_return;
        },
        asio::detached);
    settle(context);
    EXPECT_EQ(ran, 6);
    EXPECT_EQ(scope.running(), 0u);
    scope.close();
    EXPECT_TRUE(joined(context, scope));
}

// Many tasks on a pool of threads, closed from another thread while they start and end: each
// loop is cancelled, each request ends of itself, and the join ends.
TEST(TaskScope, ClosedFromAnotherThreadWhileTasksStartOnAPool) {
    asio::thread_pool pool(4);
    constexpr int kOwners = 40;
    constexpr int kTasks = 10;
    for (int round = 0; round < 20; ++round) {
        TaskScope parent;
        auto loops = std::make_shared<Trace>();
        auto requests = std::make_shared<Trace>();
        auto release = std::make_shared<OneShot>();
        std::vector<std::unique_ptr<TaskScope>> owners;
        std::atomic<int> started_requests{0};
        std::thread starter([&] {
            for (int o = 0; o < kOwners; ++o) {
                auto owner = std::make_unique<TaskScope>(parent);
                for (int t = 0; t < kTasks; ++t) {
                    owner->spawn(pool.get_executor(), wait_for(nullptr, loops), Work::loop);
                    if (owner->spawn(pool.get_executor(), wait_for(release, requests), Work::request))
                        ++started_requests;
                }
                // Some owners go before the close, their requests left to the parent.
                if (o % 3 != 0) owners.push_back(std::move(owner));
            }
        });
        while (started_requests.load() < kOwners * kTasks / 2) std::this_thread::yield();
        parent.close();
        starter.join();
        release->fire();
        auto joined = asio::co_spawn(pool, parent.join_for(std::chrono::seconds(60)), asio::use_future);
        ASSERT_TRUE(joined.get()) << "round " << round;
        // A loop cancelled before its first step never begins.
        EXPECT_EQ(requests->began, started_requests.load());
        EXPECT_EQ(requests->finished, requests->began);
        EXPECT_EQ(loops->finished, 0);
        EXPECT_EQ(loops->cancelled, loops->began);
        EXPECT_EQ(parent.running(), 0u);
    }
    pool.join();
}

}  // namespace
}  // namespace velk
