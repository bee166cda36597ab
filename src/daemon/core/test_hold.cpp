/*
 * Polls for a file on a timer, which leaves the thread free between looks.
 */
#include "daemon/core/test_hold.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <filesystem>

namespace velk {

boost::asio::awaitable<void> hold_for_test(std::optional<std::string> file) {
    if (!file) co_return;
    boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
    // Looked for before the first wait, so a file already there causes no delay.
    while (!std::filesystem::exists(*file)) {
        poll.expires_after(std::chrono::milliseconds(20));
        co_await poll.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace velk
