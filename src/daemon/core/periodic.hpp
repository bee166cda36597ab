#pragma once
// Waits of the periodic loops: a plain delay, and a fixed-rate timer whose ticks keep their
// phase (a tick missed while a pass ran is delivered at once).
#include "util/awaitable.hpp"
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace velk {

inline boost::asio::awaitable<void> delay(std::chrono::steady_clock::duration d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

class FixedRate {
public:
    // The first tick is due at creation.
    explicit FixedRate(std::chrono::steady_clock::duration period)
        : period_(period), next_(std::chrono::steady_clock::now()) {}
    boost::asio::awaitable<void> tick() {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, next_);
        co_await timer.async_wait(boost::asio::use_awaitable);
        next_ += period_;
    }

private:
    std::chrono::steady_clock::duration period_;
    std::chrono::steady_clock::time_point next_;
};

}  // namespace velk
