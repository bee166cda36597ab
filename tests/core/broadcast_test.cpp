// Broadcast<T>: ordering, lag reporting at exact capacities, close, and awaiting.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <numeric>
#include <thread>

#include "daemon/core/broadcast.hpp"
#include "daemon/core/runtime.hpp"

namespace velk {
namespace {

namespace asio = boost::asio;

std::vector<int> drain(BroadcastReceiver<int>& rx) {
    std::vector<int> out;
    while (true) {
        auto r = rx.try_recv();
        if (r.status != RecvStatus::ok) break;
        out.push_back(*r.value);
    }
    return out;
}

TEST(Broadcast, ReceiverSeesOnlyValuesSentAfterSubscribing) {
    BroadcastSender<int> tx(16);
    EXPECT_EQ(tx.send(1), 0u);  // nobody listens: dropped
    auto rx = tx.subscribe();
    EXPECT_EQ(tx.send(2), 1u);
    auto late = tx.subscribe();
    tx.send(3);
    EXPECT_EQ(drain(rx), (std::vector<int>{2, 3}));
    EXPECT_EQ(drain(late), (std::vector<int>{3}));
    EXPECT_EQ(rx.try_recv().status, RecvStatus::empty);
}

TEST(Broadcast, LagIsReportedOnceThenOldestKeptValueFollows) {
    struct Case {
        std::size_t capacity;
        int sent;
        std::uint64_t skipped;
    };
    for (const auto& c : std::vector<Case>{{16, 16, 0}, {16, 17, 1}, {64, 100, 36}, {512, 512, 0}, {512, 513, 1}}) {
        BroadcastSender<int> tx(c.capacity);
        auto rx = tx.subscribe();
        for (int i = 0; i < c.sent; ++i) tx.send(i);
        auto first = rx.try_recv();
        if (c.skipped == 0) {
            ASSERT_EQ(first.status, RecvStatus::ok) << c.capacity << "/" << c.sent;
            EXPECT_EQ(*first.value, 0);
            continue;
        }
        ASSERT_EQ(first.status, RecvStatus::lagged) << c.capacity << "/" << c.sent;
        EXPECT_EQ(first.skipped, c.skipped);
        auto rest = drain(rx);
        ASSERT_EQ(rest.size(), c.capacity);
        EXPECT_EQ(rest.front(), static_cast<int>(c.skipped));
        EXPECT_EQ(rest.back(), c.sent - 1);
    }
}

TEST(Broadcast, SlowReceiverDoesNotHoldBackAFastOne) {
    BroadcastSender<int> tx(4);
    auto slow = tx.subscribe();
    auto fast = tx.subscribe();
    for (int i = 0; i < 10; ++i) {
        tx.send(i);
        EXPECT_EQ(drain(fast), (std::vector<int>{i}));
    }
    EXPECT_EQ(slow.try_recv().skipped, 6u);
    EXPECT_EQ(drain(slow), (std::vector<int>{6, 7, 8, 9}));
}

TEST(Broadcast, SomeAtOnceComeInOrderAndLagStillComesAlone) {
    BroadcastSender<int> tx(8);
    auto rx = tx.subscribe();
    std::vector<int> burst{1, 2, 3, 4, 5};
    EXPECT_EQ(tx.send_all(burst), 1u);
    std::vector<int> got;
    EXPECT_EQ(rx.try_recv_some(got, 3).status, RecvStatus::ok);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(rx.try_recv_some(got, 64).status, RecvStatus::ok);
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(rx.try_recv_some(got, 64).status, RecvStatus::empty);
    for (int i = 6; i < 20; ++i) tx.send(i);
    got.clear();
    auto lag = rx.try_recv_some(got, 64);
    EXPECT_EQ(lag.status, RecvStatus::lagged);
    EXPECT_EQ(lag.skipped, 6u);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(rx.try_recv_some(got, 64).status, RecvStatus::ok);
    EXPECT_EQ(got.front(), 12);
    EXPECT_EQ(got.back(), 19);
}

// A lossless receiver misses nothing when senders do not wait for it: what the ring overwrites
// is kept aside for it, while a plain receiver beside it lags as before.
TEST(Broadcast, LosslessReceiverGetsEveryValuePastTheRing) {
    struct Case {
        std::size_t capacity;
        int sent;
    };
    for (const auto& c : std::vector<Case>{{4, 4}, {4, 5}, {4, 30}, {16, 100}}) {
        BroadcastSender<int> tx(c.capacity);
        auto plain = tx.subscribe();
        auto lossless = tx.subscribe_lossless();
        for (int i = 0; i < c.sent; ++i) tx.send(i);
        std::vector<int> want(static_cast<std::size_t>(c.sent));
        for (int i = 0; i < c.sent; ++i) want[static_cast<std::size_t>(i)] = i;
        EXPECT_EQ(drain(lossless), want) << c.capacity << "/" << c.sent;
        auto first = plain.try_recv();
        if (static_cast<std::size_t>(c.sent) > c.capacity) {
            EXPECT_EQ(first.status, RecvStatus::lagged);
            EXPECT_EQ(first.skipped, c.sent - c.capacity);
        }
    }
}

TEST(Broadcast, KeptValuesAreBoundedAndTheOverflowIsReportedAsLag) {
    BroadcastSender<int> tx(2);
    auto lossless = tx.subscribe_lossless();
    // Eight times the capacity is kept beside the ring; the rest is lost and reported.
    for (int i = 0; i < 30; ++i) tx.send(i);
    auto first = lossless.try_recv();
    EXPECT_EQ(first.status, RecvStatus::lagged);
    EXPECT_EQ(first.skipped, 30u - 2u - 16u);
    auto rest = drain(lossless);
    ASSERT_EQ(rest.size(), 18u);
    EXPECT_EQ(rest.front(), 12);
    EXPECT_EQ(rest.back(), 29);
}

// A value that stands for its bytes, which live as long as some copy of it does.
struct Sized {
    int id = 0;
    std::shared_ptr<const std::string> bytes;
    std::size_t byte_size() const { return bytes->size(); }
};

// A receiver that stopped from the first value, reading again: it lags past what was dropped,
// or, with nothing dropped, starts at the first value.
void expect_first_after_stop(BroadcastReceiver<Sized>& stopped, std::uint64_t skipped) {
    auto first = stopped.try_recv();
    if (skipped > 0) {
        ASSERT_EQ(first.status, RecvStatus::lagged);
        EXPECT_EQ(first.skipped, skipped);
    } else {
        ASSERT_EQ(first.status, RecvStatus::ok);
        EXPECT_EQ(first.value->id, 0);
    }
}

// A channel that bounds bytes: a receiver that stops reading beside one that reads holds no more
// of them than the bound (the newest value always stays, however large), and reading again it
// lags past what was dropped; the count bound still holds; a lossless receiver misses nothing.
TEST(Broadcast, AReceiverThatStopsHoldsNoMoreThanTheByteBound) {
    struct Case {
        std::size_t capacity, max_bytes;
        std::vector<std::size_t> sizes;
        std::uint64_t skipped;
    };
    const std::vector<Case> cases{
        {64, 100, std::vector<std::size_t>(20, 10), 10},  // 10 of 10 bytes fit the bound
        {64, 100, std::vector<std::size_t>(5, 10), 0},    // all fit
        {64, 100, {50, 50, 300}, 2},                      // one past the bound stays alone
        {64, 100, {300, 10, 10}, 1},                      // and goes once newer ones come
        {4, 1000, std::vector<std::size_t>(10, 10), 6},   // the count bound comes first
        {4, 0, std::vector<std::size_t>(10, 1000), 6},    // no byte bound
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.capacity) + "/" + std::to_string(c.max_bytes) + "/" +
                     std::to_string(c.sizes.size()));
        BroadcastSender<Sized> tx(c.capacity, c.max_bytes);
        auto stopped = tx.subscribe();
        auto reading = tx.subscribe();
        auto lossless = tx.subscribe_lossless();
        std::vector<std::weak_ptr<const std::string>> sent;
        std::vector<int> lossless_got;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) {
            auto bytes = std::make_shared<const std::string>(c.sizes[i], 'x');
            sent.push_back(bytes);
            tx.send(Sized{static_cast<int>(i), std::move(bytes)});
            auto r = reading.try_recv();
            ASSERT_EQ(r.status, RecvStatus::ok);
            EXPECT_EQ(r.value->id, static_cast<int>(i));
            // Taken at once: what it has read is the stopped receiver's alone to hold.
            while (auto l = lossless.try_recv().value) lossless_got.push_back(l->id);
        }
        std::vector<int> want(c.sizes.size());
        std::iota(want.begin(), want.end(), 0);
        EXPECT_EQ(lossless_got, want);
        std::size_t held = 0, held_values = 0;
        for (const auto& w : sent)
            if (auto b = w.lock()) held += b->size(), ++held_values;
        if (c.max_bytes > 0) {
            EXPECT_TRUE(held <= c.max_bytes || held_values == 1) << held << " bytes held";
        }
        ASSERT_NO_FATAL_FAILURE(expect_first_after_stop(stopped, c.skipped));
        std::vector<Sized> rest;
        EXPECT_EQ(stopped.try_recv_some(rest, 64).status, RecvStatus::ok);
        EXPECT_EQ(rest.size() + c.skipped + (c.skipped > 0 ? 0 : 1), c.sizes.size());
        EXPECT_EQ(rest.back().id, static_cast<int>(c.sizes.size()) - 1);
    }
}

// A lossless receiver that stops too gets every value: what the byte bound drops is kept aside.
TEST(Broadcast, TheByteBoundKeepsAsideWhatALosslessReceiverHasNotRead) {
    BroadcastSender<Sized> tx(64, 100);
    auto stopped = tx.subscribe();
    auto lossless = tx.subscribe_lossless();
    for (int i = 0; i < 30; ++i) tx.send(Sized{i, std::make_shared<const std::string>(10, 'x')});
    std::vector<int> got;
    while (auto v = lossless.try_recv().value) got.push_back(v->id);
    std::vector<int> want(30);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(got, want);
    EXPECT_EQ(stopped.try_recv().skipped, 20u);
}

// Receivers that keep up lose nothing to the byte bound, however large each value is: the ring
// reuses the slots they have read.
TEST(Broadcast, ReceiversThatKeepUpLoseNothingToTheByteBound) {
    BroadcastSender<Sized> tx(64, 100);
    auto a = tx.subscribe();
    auto b = tx.subscribe_lossless();
    const std::vector<std::size_t> sizes{10, 200, 10, 300, 300, 1, 99, 100, 101};
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        tx.send(Sized{static_cast<int>(i), std::make_shared<const std::string>(sizes[i], 'x')});
        for (auto* rx : {&a, &b}) {
            auto r = rx->try_recv();
            ASSERT_EQ(r.status, RecvStatus::ok) << i;
            EXPECT_EQ(r.value->id, static_cast<int>(i));
            ASSERT_TRUE(r.value->bytes) << i;
            EXPECT_EQ(r.value->bytes->size(), sizes[i]);
        }
    }
}

// Slack past the bounds, from a budget channels share: a stopped receiver lags only once the
// slack is used (bytes past the byte bound, slots past the capacity) or the budget is spent,
// and what a channel took goes back once its receivers have read it or it ends.
TEST(Broadcast, SlackPastTheBoundsComesFromOneBudgetAndGoesBack) {
    constexpr std::size_t kSlot = BroadcastSender<Sized>::slot_bytes();
    struct Case {
        const char* name;
        std::size_t capacity, max_bytes, slack_bytes, slack_values, budget;
        std::vector<std::size_t> sizes;
        std::uint64_t skipped;
    };
    const std::vector<Case> cases{
        {"within the byte slack", 64, 100, 100, 64, 1000, std::vector<std::size_t>(20, 10), 0},
        {"past the byte slack", 64, 100, 100, 64, 1000, std::vector<std::size_t>(30, 10), 10},
        {"budget spent: the bound alone", 64, 100, 100, 64, 50, std::vector<std::size_t>(20, 10), 5},
        {"within the slots", 4, 0, 0, 16, 12 * kSlot, std::vector<std::size_t>(16, 1), 0},
        {"past the slots", 4, 0, 0, 16, 12 * kSlot, std::vector<std::size_t>(20, 1), 4},
        {"slots the budget cannot pay", 4, 0, 0, 16, 3 * kSlot, std::vector<std::size_t>(10, 1), 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto budget = MemoryBudget::make("slack", c.budget);
        {
            BroadcastSender<Sized> tx(c.capacity, c.max_bytes, ByteSlack{budget, c.slack_bytes, c.slack_values});
            auto stopped = tx.subscribe();
            auto reading = tx.subscribe();
            for (std::size_t i = 0; i < c.sizes.size(); ++i) {
                tx.send(Sized{static_cast<int>(i), std::make_shared<const std::string>(c.sizes[i], 'x')});
                ASSERT_EQ(reading.try_recv().status, RecvStatus::ok);
            }
            EXPECT_LE((budget->capacity() - budget->used()), c.budget);
            ASSERT_NO_FATAL_FAILURE(expect_first_after_stop(stopped, c.skipped));
            std::vector<Sized> rest;
            while (stopped.try_recv_some(rest, 64).status == RecvStatus::ok) {
            }
            EXPECT_EQ(rest.size() + c.skipped + (c.skipped > 0 ? 0 : 1), c.sizes.size());
            // Read up: the byte slack is back at once, the slots at the next value.
            tx.send(Sized{-1, std::make_shared<const std::string>(1, 'x')});
            EXPECT_EQ((budget->capacity() - budget->used()), c.budget);
        }
        EXPECT_EQ((budget->capacity() - budget->used()), c.budget);
    }
}

// Taken some at once, values stop once they reach the bytes asked for (one at least).
TEST(Broadcast, SomeAtOnceStopAtTheBytesAskedFor) {
    BroadcastSender<Sized> tx(64);
    auto rx = tx.subscribe();
    for (int i = 0; i < 6; ++i) tx.send(Sized{i, std::make_shared<const std::string>(40, 'x')});
    std::vector<Sized> got;
    rx.try_recv_some(got, 64, 100);  // 40 + 40 + 40: the third reaches it
    EXPECT_EQ(got.size(), 3u);
    rx.try_recv_some(got, 64, 1);
    EXPECT_EQ(got.size(), 4u);
    rx.try_recv_some(got, 1, 1000);
    EXPECT_EQ(got.size(), 5u);
}

TEST(Broadcast, SenderWaitsForRoomOfTheLosslessReceiver) {
    BroadcastSender<int> tx(4);
    auto lossless = tx.subscribe_lossless();
    EXPECT_TRUE(tx.wait_for_room(4, std::chrono::milliseconds(0)));
    for (int i = 0; i < 3; ++i) tx.send(i);
    EXPECT_FALSE(tx.wait_for_room(2, std::chrono::milliseconds(10)));
    std::atomic<bool> room{false};
    std::thread sender([&] {
        room = tx.wait_for_room(2, std::chrono::seconds(30));
        tx.send(3);
        tx.send(4);
    });
    EXPECT_EQ(*lossless.try_recv().value, 0);
    sender.join();
    EXPECT_TRUE(room);
    EXPECT_EQ(drain(lossless), (std::vector<int>{1, 2, 3, 4}));
    // A receiver that goes away gives its room back.
    for (int i = 0; i < 4; ++i) tx.send(i);
    std::optional<BroadcastReceiver<int>> other(tx.subscribe_lossless());
    { auto gone = std::move(lossless); }
    EXPECT_TRUE(tx.wait_for_room(4, std::chrono::milliseconds(0)));
}

TEST(Broadcast, ASenderOnALoopIsToldOnceWhenTheLosslessReceiverMakesRoom) {
    BroadcastSender<int> tx(2);
    auto lossless = tx.subscribe_lossless();
    int first = 0, second = 0;
    EXPECT_TRUE(tx.room_or_notify(2, [&] { ++first; }));
    tx.send(0);
    tx.send(1);
    EXPECT_FALSE(tx.room_or_notify(1, [&] { ++first; }));
    // A later call replaces the wake-up.
    EXPECT_FALSE(tx.room_or_notify(1, [&] { ++second; }));
    EXPECT_FALSE(tx.wait_for_room(1, std::chrono::milliseconds(0)));
    EXPECT_EQ(*lossless.try_recv().value, 0);
    EXPECT_EQ(*lossless.try_recv().value, 1);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_TRUE(tx.wait_for_room(2, std::chrono::milliseconds(0)));
}

TEST(Broadcast, ClosedAfterLastSenderGoesAndValuesAreDrained) {
    std::optional<BroadcastReceiver<int>> rx;
    {
        BroadcastSender<int> tx(4);
        BroadcastSender<int> clone(tx);
        rx.emplace(tx.subscribe());
        clone.send(7);
    }
    EXPECT_EQ(drain(*rx), (std::vector<int>{7}));
    EXPECT_EQ(rx->try_recv().status, RecvStatus::closed);
}

TEST(Broadcast, AwaitingReceiverWakesOnSendFromAnotherThread) {
    asio::io_context ctx;
    BroadcastSender<std::string> tx(16);
    auto rx = tx.subscribe();
    auto fut = asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<std::vector<std::string>> {
            std::vector<std::string> got;
            for (int i = 0; i < 3; ++i) {
                auto r = co_await rx.recv();
                if (r.status == RecvStatus::ok) got.push_back(*r.value);
            }
            co_return got;
        },
        asio::use_future);
    std::thread runner([&] { ctx.run(); });
    std::thread sender([&] {
        for (const char* s : {"a", "b", "c"}) tx.send(s);
    });
    sender.join();
    EXPECT_EQ(fut.get(), (std::vector<std::string>{"a", "b", "c"}));
    runner.join();
}

TEST(Broadcast, WatchersAreWokenBeforeReadersWhateverOrderTheyWaitedIn) {
    asio::io_context ctx;
    BroadcastSender<int> tx(16);
    auto reader = tx.subscribe();
    auto watcher = tx.subscribe(ReceiverRole::watcher);
    auto lossless_watcher = tx.subscribe_lossless(ReceiverRole::watcher);
    std::vector<std::string> woken;
    auto wait = [&](Lasting<BroadcastReceiver<int>> rx, std::string name) -> asio::awaitable<void> {
        co_await rx->recv();
        woken.push_back(std::move(name));
    };
    asio::co_spawn(ctx, wait(reader, "reader"), asio::detached);
    asio::co_spawn(ctx, wait(watcher, "watcher"), asio::detached);
    asio::co_spawn(ctx, wait(lossless_watcher, "lossless watcher"), asio::detached);
    ctx.poll();
    ASSERT_TRUE(woken.empty());
    tx.send(1);
    ctx.run();
    EXPECT_EQ(woken, (std::vector<std::string>{"watcher", "lossless watcher", "reader"}));
}

// A terminal read by the connection that types into it sends on that connection's loop, which
// wakes the session's watchers only a moment after its step: they still get every value, the
// last one of a burst included.
TEST(Broadcast, WatchersOfValuesSentOnAConnectionsLoopGetEveryOne) {
    asio::io_context watch_loop;
    auto guard = asio::make_work_guard(watch_loop);
    std::thread watch_thread([&] { watch_loop.run(); });
    BroadcastSender<int> tx(16);
    auto reader = tx.subscribe();
    auto watcher = tx.subscribe(ReceiverRole::watcher);
    std::promise<std::vector<int>> watched;
    asio::co_spawn(
        watch_loop,
        [&]() -> asio::awaitable<void> {
            std::vector<int> got;
            while (got.empty() || got.back() != 4) got.push_back(*(co_await watcher.recv()).value);
            watched.set_value(got);
        },
        asio::detached);
    std::promise<std::vector<int>> read;
    auto connection = next_connection_executor();
    asio::co_spawn(
        connection,
        [&]() -> asio::awaitable<void> {
            std::vector<int> got;
            while (got.empty() || got.back() != 4) got.push_back(*(co_await reader.recv()).value);
            read.set_value(got);
        },
        asio::detached);
    auto step = [&](std::vector<int> values) {
        std::promise<void> done;
        asio::post(connection, [&] {
            for (int v : values) tx.send(v);
            done.set_value();
        });
        done.get_future().wait();
    };
    step({1, 2, 3});
    step({4});
    auto watched_values = watched.get_future();
    ASSERT_EQ(watched_values.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(watched_values.get(), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(read.get_future().get(), (std::vector<int>{1, 2, 3, 4}));
    // What the connection's loop still holds for the watcher has run once a step deferred after it has.
    std::promise<void> flushed;
    asio::post(connection, [&] {
        std::function<void()> last = [&] { flushed.set_value(); };
        if (!defer_on_this_loop(last)) last();
    });
    flushed.get_future().wait();
    guard.reset();
    watch_thread.join();
}

// The loop holds its watchers' wake-ups only so far: once what was sent since reaches a quarter
// of the ring or a flood's bytes, they are woken from the send itself, so a lossless one never
// runs out of room, a paced one (a session's capture) never holds the sender back, and none waits
// for the loop's window. The sending step here waits for the watcher to have read everything,
// which it can only do if the send woke it.
TEST(Broadcast, WatchersHeldByAConnectionsLoopAreWokenOnceABoundWasSent) {
    struct Case {
        const char* name;
        std::vector<std::size_t> sends;  // bytes of each value
    };
    const std::size_t half = detail::kHeldWakeBytes / 2;
    const std::vector<Case> cases = {
        {"a quarter of the ring", std::vector<std::size_t>(4, 1)},
        {"a flood's bytes", {half, 1, half - 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context watch_loop;
        auto guard = asio::make_work_guard(watch_loop);
        std::thread watch_thread([&] { watch_loop.run(); });
        BroadcastSender<int> tx(16);
        auto watcher = tx.subscribe_lossless(ReceiverRole::watcher);
        const int last = static_cast<int>(c.sends.size());
        std::promise<std::vector<int>> watched;
        auto watched_values = watched.get_future();
        std::promise<void> waiting;
        asio::co_spawn(
            watch_loop,
            [&]() -> asio::awaitable<void> {
                std::vector<int> got;
                waiting.set_value();
                while (got.empty() || got.back() != last) got.push_back(*(co_await watcher.recv()).value);
                watched.set_value(got);
            },
            asio::detached);
        waiting.get_future().wait();
        std::promise<bool> woken_in_step;
        asio::post(next_connection_executor(), [&] {
            for (std::size_t i = 0; i < c.sends.size(); ++i) tx.send(static_cast<int>(i + 1), c.sends[i]);
            woken_in_step.set_value(watched_values.wait_for(std::chrono::seconds(30)) == std::future_status::ready);
        });
        EXPECT_TRUE(woken_in_step.get_future().get());
        std::vector<int> all(c.sends.size());
        std::iota(all.begin(), all.end(), 1);
        ASSERT_EQ(watched_values.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(watched_values.get(), all);
        guard.reset();
        watch_loop.stop();
        watch_thread.join();
    }
}

TEST(Broadcast, AwaitCanBeCancelledByARacingTimer) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context ctx;
    BroadcastSender<int> tx(16);
    auto rx = tx.subscribe();
    auto fut = asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<std::size_t> {
            asio::steady_timer timer(ctx, std::chrono::milliseconds(1));
            auto winner = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
            co_return winner.index();
        },
        asio::use_future);
    ctx.run();
    EXPECT_EQ(fut.get(), 1u);
    // The cancelled wait left nothing behind: later values still arrive.
    tx.send(5);
    EXPECT_EQ(*rx.try_recv().value, 5);
}

TEST(Broadcast, AwaitingReceiverSeesClose) {
    asio::io_context ctx;
    auto tx = std::make_unique<BroadcastSender<int>>(4);
    auto rx = tx->subscribe();
    auto fut = asio::co_spawn(
        ctx, [&]() -> asio::awaitable<RecvStatus> { co_return (co_await rx.recv()).status; }, asio::use_future);
    ctx.poll();
    tx.reset();
    ctx.run();
    EXPECT_EQ(fut.get(), RecvStatus::closed);
}

}  // namespace
}  // namespace velk
