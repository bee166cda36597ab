#pragma once
// The wait of a reconnect loop between dials, which news of its member cuts short: a peer that
// tells this node of a member it is waiting to redial has just heard from that member, so the
// member is likely back (a dial during its restart failed, or its link broke as it restarted).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>

#include "util/awaitable.hpp"

namespace velk::cluster {

class DialWake {
public:
    explicit DialWake(boost::asio::any_io_executor executor) : channel_(std::move(executor), 1) {}
    // From any thread. A wake that finds no wait is kept for the next one.
    void wake() { channel_.try_send(boost::system::error_code{}); }
    // Sleeps for `duration`, or until woken.
    boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration);

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace velk::cluster
