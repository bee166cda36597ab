#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>

namespace velk::test {

// Runs a coroutine to its end on a loop of its own, rethrowing what it throws.
template <typename T>
T run_awaitable(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return f.get();
}

// The same on a loop the test holds (its fakes run there too), run again from wherever it stopped.
template <typename T>
T run_awaitable(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.restart();
    io.run();
    return f.get();
}

// Turns the test's loop a `step` at a time until `done`, for `limit` at most; whether it is done.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit,
                      std::chrono::milliseconds step) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) {
        io.restart();
        io.run_for(step);
    }
    return done();
}

}  // namespace velk::test
