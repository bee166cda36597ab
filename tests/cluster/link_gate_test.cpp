// When a peer link is read: while it has fewer requests at work than it may; waited for until one
// of them is answered, a while at most, or the link ends.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>
#include <vector>

#include "daemon/cluster/parts/link_gate.hpp"

namespace velk::cluster {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(LinkGate, ALinkIsReadWhileItHasPlacesForRequests) {
    asio::io_context io;
    auto gate = LinkGate::make(io.get_executor(), MemoryBudget::make("peer", 1u << 20), 2);
    EXPECT_TRUE(gate->open());
    auto one = gate->begin_request();
    auto two = gate->begin_request();
    ASSERT_TRUE(one && two);
    // The refused request must not count either: after one of the two ends, `requests()` is 1.
    EXPECT_FALSE(gate->begin_request()) << "a third place";
    EXPECT_FALSE(gate->open()) << "as many at work as it may";
    // Resets what the optional holds, not the optional itself; that alone gives the place back,
    // while `two` keeps its own.
    one->reset();
    EXPECT_TRUE(gate->open());
    EXPECT_EQ(gate->requests(), 1u);
}

TEST(LinkGate, AReaderWaitsUntilARequestIsAnsweredAWhileAtMostOrTheLinkEnds) {
    enum class Then { request_ends, close, nothing };
    struct Case {
        const char* what;
        Then then;
        // The change comes after 100 ms and the longest wait is 1500 ms, so under 1000 ms means
        // woken by the change, and 1400 ms or more means the wait ran out.
        bool quick;  // ends well before the longest wait
    };
    const Case cases[] = {
        {"a request ends", Then::request_ends, true},
        {"the link ends", Then::close, true},
        {"nothing changes", Then::nothing, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        auto gate = LinkGate::make(io.get_executor(), MemoryBudget::make("peer", 1000), 1);
        // With a limit of 1 this single request fills the gate, so `opened` below has something to
        // wait for.
        auto at_work = gate->begin_request();
        ASSERT_FALSE(gate->open());
        const auto began = Clock::now();
        Clock::duration waited{};
        // The lambda itself is passed, not its result, so co_spawn keeps its captures alive as
        // long as the coroutine. The locals it refers to outlive it because `io.run()` ends within
        // the same round.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await gate->opened(1500ms);
                waited = Clock::now() - began;
            },
            asio::detached);
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                // The delay lets the reader suspend in `opened` first; a change made earlier would
                // only show that an open gate does not wait.
                asio::steady_timer t(io, 100ms);
                co_await t.async_wait(asio::use_awaitable);
                switch (c.then) {
                    case Then::request_ends: at_work.reset(); break;
                    case Then::close: gate->close(); break;
                    case Then::nothing: break;
                }
            },
            asio::detached);
        // Returns once both coroutines are done, so `waited` is set by the time it is read.
        io.run();
        if (c.quick)
            EXPECT_LT(waited, 1000ms);
        else
            EXPECT_GE(waited, 1400ms);
    }
}

}  // namespace
}  // namespace velk::cluster
