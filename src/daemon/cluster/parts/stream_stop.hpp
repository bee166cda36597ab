#pragma once
// The end of a stream this node serves to a peer, told from any thread (an unsubscribe, the
// subscriber's departure, the node's stop): the stream's wait for more output ends at once
// instead of at its next chunk.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "util/awaitable.hpp"

namespace velk::cluster {

class StreamStop {
public:
    explicit StreamStop(boost::asio::any_io_executor executor) : channel_(std::move(executor), 1) {}

    void fire() {
        if (!fired_.exchange(true)) channel_.try_send(boost::system::error_code{});
    }
    bool fired() const { return fired_.load(); }
    // Completes once fired.
    boost::asio::awaitable<void> wait() {
        boost::system::error_code ec;
        co_await channel_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }

private:
    std::atomic<bool> fired_{false};
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace velk::cluster
