#pragma once
// A one-shot signal for coroutines: fired at most once, from any thread. A wait completes once
// it has fired (at once when it already has), on the waiter's own executor.
#include "util/awaitable.hpp"
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace velk {

class OneShot {
public:
    // The first call fires it; later calls do nothing.
    void fire();
    bool fired() const { return fired_.load(); }
    boost::asio::awaitable<void> wait();

private:
    // One per waiter: a wake-up sent before its wait began is kept for it.
    using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    std::atomic<bool> fired_{false};
    std::mutex mutex_;
    std::vector<std::shared_ptr<Wake>> waiters_;
};

}  // namespace velk
