#include "daemon/cluster/parts/dial_wake.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/core/awaitable_operators.hpp"

namespace velk::cluster {

namespace asio = boost::asio;
using namespace velk::awaitable_operators;

asio::awaitable<void> DialWake::sleep(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
              channel_.async_receive(asio::as_tuple(asio::use_awaitable)));
}

}  // namespace velk::cluster
